// The reference library's figures for the same files and pairs as bench/tokenizer_bench:
// load time, and pairs per second encoding one pair per call (its Node binding's batch
// call takes single texts only, not pairs).
//
//   node bench_reference.js REFERENCE_DIR [FILE.json ...]
//
// Without files it measures ../data/tokenizers/*.json and, when SUBWORD_BENCH_DIR is
// set, the *.json files there (see make_fixtures.js --bench).
'use strict';
const fs = require('fs');
const path = require('path');
const { createRequire } = require('module');

const args = process.argv.slice(2);
if (args.length < 1) {
  console.error('usage: node bench_reference.js REFERENCE_DIR [FILE.json ...]');
  process.exit(2);
}
const { Tokenizer } = createRequire(path.join(path.resolve(args[0]), 'index.js'))('tokenizers');
const dataDir = path.join(__dirname, '..', 'data');
const pairs = JSON.parse(fs.readFileSync(path.join(dataDir, 'corpus.json'), 'utf8')).pairs;

function jsonFiles(folder) {
  return fs.readdirSync(folder).filter((f) => f.endsWith('.json')).sort().map((f) => path.join(folder, f));
}

let files = args.slice(1);
if (files.length === 0) {
  files = jsonFiles(path.join(dataDir, 'tokenizers'));
  if (process.env.SUBWORD_BENCH_DIR) files = files.concat(jsonFiles(process.env.SUBWORD_BENCH_DIR));
}

function millis(start) { return Number(process.hrtime.bigint() - start) / 1e6; }

async function measure(file) {
  const text = fs.readFileSync(file, 'utf8');
  let loadMs = Infinity;
  let tokenizer;
  for (let i = 0; i < 5; i++) {
    const start = process.hrtime.bigint();
    tokenizer = Tokenizer.fromString(text);
    loadMs = Math.min(loadMs, millis(start));
  }
  const rounds = 30;
  const start = process.hrtime.bigint();
  for (let r = 0; r < rounds; r++) for (const [a, b] of pairs) await tokenizer.encode(a, b);
  const single = (rounds * pairs.length) / (millis(start) / 1000);
  console.log(`${path.basename(file, '.json').padEnd(24)} load ${loadMs.toFixed(2).padStart(8)} ms   ` +
    `${Math.round(single).toString().padStart(8)} pairs/s`);
}

(async () => { for (const f of files) await measure(f); })();

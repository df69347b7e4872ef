#!/usr/bin/python3
"""Trains two small SentencePiece Unigram models and writes them as tokenizer.json files
(../data/tokenizers/unigram-xlmr.json and unigram-deberta.json), the way XLM-R and
DeBERTa-v3 files are converted. Their normalisation rules are a small set chosen here,
compiled by SentencePiece into the `Precompiled` character map the files carry.

Needs Debian's python3-sentencepiece: /usr/bin/python3 make_unigram.py
"""
import base64
import json
import os
import tempfile
import unicodedata

import sentencepiece as spm
from sentencepiece import sentencepiece_model_pb2

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
OUT = os.path.join(DATA, "tokenizers")

EXTRA_TEXT = """Le café est très bon. Ça va? Où est la gare? naïve résumé fiancée
Der Bär läuft über die Straße. Grüße aus München.
El niño comió piña en España. ¿Qué tal? ¡Hola!
Привет, как дела? Москва большая. Γειά σου κόσμε. Καλημέρα.
北京欢迎你。东京も好き。日本語のテキストです。中文测试。
한국어 텍스트입니다. ไทย ภาษา हिन्दी भाषा مرحبا بالعالم
"""


def training_text():
    with open("/usr/share/common-licenses/GPL-3", encoding="utf-8") as f:
        text = f.read()[:40000]
    with open(os.path.join(DATA, "corpus.json"), encoding="utf-8") as f:
        for a, b in json.load(f)["pairs"]:
            text += "\n" + a + "\n" + b
    return text + "\n" + EXTRA_TEXT * 3


def rules():
    """NFKC for a few blocks, composition of common accented letters, and removal of
    zero-width and control characters: sources of one and of several characters."""
    lines = {}

    def add(source, target):
        if source != target:
            lines[" ".join("%X" % ord(c) for c in source)] = " ".join("%X" % ord(c) for c in target)

    blocks = [(0xFF01, 0xFF5E), (0xFB00, 0xFB06), (0x2460, 0x2473), (0x2070, 0x209F), (0x2100, 0x214F),
              (0x3300, 0x33FF), (0xFF61, 0xFF9F), (0x1D400, 0x1D7FF), (0x00A0, 0x00BF), (0x2160, 0x217F)]
    for first, last in blocks:
        for cp in range(first, last + 1):
            c = chr(cp)
            if unicodedata.category(c) == "Cn":
                continue
            add(c, unicodedata.normalize("NFKC", c))
    for base in "aeiouAEIOUnNcCyY":
        for mark in "\u0300\u0301\u0302\u0303\u0308":
            add(base + mark, unicodedata.normalize("NFC", base + mark))
    for cp in list(range(0x01, 0x09)) + [0x0B, 0x0E, 0x0F, 0x7F, 0x200B, 0xFEFF]:
        lines["%X" % cp] = ""
    for cp in (0x09, 0x0A, 0x0D, 0x2028, 0x2029):
        lines["%X" % cp] = "20"
    return "".join("%s\t%s\n" % (k, v) for k, v in sorted(lines.items()))


def train(workdir, prefix, **options):
    text_path = os.path.join(workdir, "text.txt")
    rules_path = os.path.join(workdir, "rules.tsv")
    with open(text_path, "w", encoding="utf-8") as f:
        f.write(training_text())
    with open(rules_path, "w", encoding="utf-8") as f:
        f.write(rules())
    model_prefix = os.path.join(workdir, prefix)
    spm.SentencePieceTrainer.train(
        input=text_path, model_prefix=model_prefix, model_type="unigram", vocab_size=1200,
        hard_vocab_limit=False, character_coverage=0.995, normalization_rule_tsv=rules_path,
        minloglevel=2, **options)
    proto = sentencepiece_model_pb2.ModelProto()
    with open(model_prefix + ".model", "rb") as f:
        proto.ParseFromString(f.read())
    return proto


def added(id_, content):
    return {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
            "normalized": False, "special": True}


def special_entry(token, id_):
    return {token: {"id": token, "ids": [id_], "tokens": [token]}}


def seq(name, type_id):
    return {"Sequence": {"id": name, "type_id": type_id}}


def special(name, type_id):
    return {"SpecialToken": {"id": name, "type_id": type_id}}


def normalizer(proto, extra):
    charsmap = base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode("ascii")
    return {"type": "Sequence", "normalizers": [{"type": "Precompiled", "precompiled_charsmap": charsmap},
                                                {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]
            + extra}


def xlmr(workdir):
    proto = train(workdir, "xlmr")
    vocab = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    vocab += [[p.piece, p.score] for p in proto.pieces[3:]]
    vocab.append(["<mask>", 0.0])
    mask = len(vocab) - 1
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(0, "<s>"), added(1, "<pad>"), added(2, "</s>"), added(3, "<unk>"),
                         dict(added(mask, "<mask>"), lstrip=True)],
        "normalizer": normalizer(proto, []),
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [special("<s>", 0), seq("A", 0), special("</s>", 0)],
            "pair": [special("<s>", 0), seq("A", 0), special("</s>", 0), special("</s>", 0), seq("B", 0),
                     special("</s>", 0)],
            "special_tokens": {**special_entry("<s>", 0), **special_entry("</s>", 2)}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
    }


def deberta(workdir):
    proto = train(workdir, "deberta", byte_fallback=True, pad_id=0, pad_piece="[PAD]", bos_id=1,
                  bos_piece="[CLS]", eos_id=2, eos_piece="[SEP]", unk_id=3, unk_piece="[UNK]")
    vocab = [[p.piece, 0.0 if p.type == 3 else p.score] for p in proto.pieces]
    vocab.append(["[MASK]", 0.0])
    mask = len(vocab) - 1
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(0, "[PAD]"), added(1, "[CLS]"), added(2, "[SEP]"), added(3, "[UNK]"),
                         added(mask, "[MASK]")],
        "normalizer": normalizer(proto, [{"type": "Strip", "strip_left": False, "strip_right": True}]),
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [special("[CLS]", 0), seq("A", 0), special("[SEP]", 0)],
            "pair": [special("[CLS]", 0), seq("A", 0), special("[SEP]", 0), seq("B", 1), special("[SEP]", 1)],
            "special_tokens": {**special_entry("[CLS]", 1), **special_entry("[SEP]", 2)}},
        "decoder": None,
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": True},
    }


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as workdir:
        for name, build in (("unigram-xlmr.json", xlmr), ("unigram-deberta.json", deberta)):
            with open(os.path.join(OUT, name), "w", encoding="utf-8") as f:
                json.dump(build(workdir), f, ensure_ascii=False)
                f.write("\n")
            print("wrote", name)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Makes the zero-shot test models and their WordPiece tokenizer.json.

    make_models.py OUTDIR           the small committed fixtures
    make_models.py --large OUTDIR   a model and tokenizer of realistic size (benchmarks)

The small classifier scores a text pair by its words: every word carries a vector of
five "class" weights, the pair's vectors are summed (masked by attention_mask) and the
score is the squared length of the sum. Each label description holds one marker word
of its own class ("task", "reminder", "idea", "observation", "question"), so for label
j the score is |t|^2 + 2*t[j] + 1, t being the note text's sum: the text's weight in
class j steers label j, and a text without keyword weights ties all five labels.
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
DESCRIPTION_WORDS = (
    "this note is a task or action item to complete . reminder with specific time "
    "deadline an idea , suggestion creative thought general observation piece of "
    "information question that needs answer"
).split()
MARKERS = {"task": 0, "reminder": 1, "idea": 2, "observation": 3, "question": 4}
# Words a test can type to steer a label, with their class.
KEYWORDS = {"buy": 0, "remind": 1, "maybe": 2, "fact": 3, "why": 4}
OTHER_WORDS = ["milk", "me", "later", "the", "sky", "blue", "##s"]
SHORT_CONTEXT = 32  # tokens the short-context model accepts


def ordered_unique(words):
    seen, out = set(), []
    for word in words:
        if word not in seen:
            seen.add(word)
            out.append(word)
    return out


def tokenizer_json(vocab_words):
    vocab = {word: i for i, word in enumerate(vocab_words)}

    def special(token, type_id):
        return {"SpecialToken": {"id": token, "type_id": type_id}}

    def sequence(which, type_id):
        return {"Sequence": {"id": which, "type_id": type_id}}

    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": vocab[t], "content": t, "single_word": False, "lstrip": False,
             "rstrip": False, "normalized": False, "special": True}
            for t in SPECIALS
        ],
        "normalizer": {"type": "BertNormalizer", "clean_text": True,
                       "handle_chinese_chars": True, "strip_accents": None,
                       "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [special("[CLS]", 0), sequence("A", 0), special("[SEP]", 0)],
            "pair": [special("[CLS]", 0), sequence("A", 0), special("[SEP]", 0),
                     sequence("B", 1), special("[SEP]", 1)],
            "special_tokens": {
                t: {"id": t, "ids": [vocab[t]], "tokens": [t]} for t in ("[CLS]", "[SEP]")
            },
        },
        "decoder": None,
        "model": {"type": "WordPiece", "unk_token": "[UNK]",
                  "continuing_subword_prefix": "##", "max_input_chars_per_word": 100,
                  "vocab": vocab},
    }


def pair_inputs():
    return [
        helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"]),
        helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "n"]),
    ]


def const_int64(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def masked_sum(table):
    """Nodes that look up each token's row of `table` and sum the rows the attention
    mask keeps into "summed" ([1, width]); they need the initializers axis1 and axis2."""
    return [
        helper.make_node("Gather", [table, "input_ids"], ["vectors"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "axis2"], ["mask_3d"]),
        helper.make_node("Mul", ["vectors", "mask_3d"], ["masked"]),
        helper.make_node("ReduceSum", ["masked", "axis1"], ["summed"], keepdims=0),
    ]


def keyword_model(vocab_words, output_name="logits", empty=False, short_context=False):
    vocab = {word: i for i, word in enumerate(vocab_words)}
    table = np.zeros((len(vocab_words), 5), dtype=np.float32)
    for word, cls in {**MARKERS, **KEYWORDS}.items():
        table[vocab[word], cls] = 1.0
    nodes = masked_sum("table") + [
        helper.make_node("ReduceSumSquare", ["summed"], ["score"], axes=[1], keepdims=1),
    ]
    inits = [numpy_helper.from_array(table, "table"), const_int64("axis1", [1]),
             const_int64("axis2", [2])]
    last = "score"
    if short_context:
        # A position table of SHORT_CONTEXT rows, indexed by the running count of the
        # mask: a longer pair indexes past its end and the run fails.
        nodes += [
            helper.make_node("CumSum", ["attention_mask", "axis1_scalar"], ["counts"]),
            helper.make_node("Sub", ["counts", "one"], ["positions"]),
            helper.make_node("Gather", ["position_table", "positions"], ["position_rows"]),
            helper.make_node("ReduceSum", ["position_rows"], ["position_sum"], keepdims=0),
            helper.make_node("Add", [last, "position_sum"], ["with_positions"]),
        ]
        inits += [numpy_helper.from_array(np.zeros((SHORT_CONTEXT,), np.float32),
                                          "position_table"),
                  numpy_helper.from_array(np.array(1, np.int64), "axis1_scalar"),
                  numpy_helper.from_array(np.array(1, np.int64), "one")]
        last = "with_positions"
    if empty:
        nodes.append(helper.make_node("Slice", [last, "zero_1d", "zero_1d", "axis1"],
                                      [output_name]))
        inits.append(const_int64("zero_1d", [0]))
        out_shape = [1, 0]
    else:
        nodes.append(helper.make_node("Identity", [last], [output_name]))
        out_shape = [1, 1]
    outputs = [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, out_shape)]
    return helper.make_graph(nodes, "keyword_scores", pair_inputs(), outputs, inits)


def small(outdir):
    words = ordered_unique(SPECIALS + DESCRIPTION_WORDS + list(KEYWORDS) + OTHER_WORDS)
    with open(f"{outdir}/tokenizer.json", "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(words), f, indent=1)
        f.write("\n")
    save(keyword_model(words), f"{outdir}/classifier.onnx")
    save(keyword_model(words, output_name="scores"), f"{outdir}/no_logits.onnx")
    save(keyword_model(words, empty=True), f"{outdir}/empty_logits.onnx")
    save(keyword_model(words, short_context=True), f"{outdir}/short_context.onnx")


def large(outdir, vocab_size=30522, width=384, layers=3):
    base = ordered_unique(SPECIALS + DESCRIPTION_WORDS + list(KEYWORDS) + OTHER_WORDS)
    filler = []
    i = 0
    while len(base) + len(filler) < vocab_size:
        filler.append(f"w{i}" if i % 4 else f"##p{i}")
        i += 1
    words = base + filler
    with open(f"{outdir}/large_tokenizer.json", "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(words), f)
    rng = np.random.default_rng(7)
    inits = [numpy_helper.from_array(
        rng.normal(0, 0.02, (vocab_size, width)).astype(np.float32), "embeddings"),
        const_int64("axis1", [1]), const_int64("axis2", [2])]
    nodes = masked_sum("embeddings") + [
        helper.make_node("ReduceSum", ["mask_f", "axis1"], ["count"], keepdims=1),
        helper.make_node("Div", ["summed", "count"], ["hidden0"]),
    ]
    hidden = "hidden0"
    for layer in range(layers):
        out_width = 1 if layer == layers - 1 else width
        w, b = f"w{layer}", f"b{layer}"
        inits += [numpy_helper.from_array(
            rng.normal(0, 0.05, (width, out_width)).astype(np.float32), w),
            numpy_helper.from_array(np.zeros(out_width, np.float32), b)]
        nodes.append(helper.make_node("Gemm", [hidden, w, b], [f"dense{layer}"]))
        if layer == layers - 1:
            nodes.append(helper.make_node("Identity", [f"dense{layer}"], ["logits"]))
        else:
            nodes.append(helper.make_node("Relu", [f"dense{layer}"], [f"hidden{layer + 1}"]))
            hidden = f"hidden{layer + 1}"
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1])]
    save(helper.make_graph(nodes, "dense_scores", pair_inputs(), outputs, inits),
         f"{outdir}/large_classifier.onnx")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--large":
        large(sys.argv[2])
    elif len(sys.argv) == 2:
        small(sys.argv[1])
    else:
        sys.exit("usage: make_models.py [--large] OUTDIR")

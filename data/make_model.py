#!/usr/bin/python3
"""Builds QORVA's ONNX models: the demonstration model of the demo install and the small
fixture models the engine tests run.

  make_model.py demo OUT.onnx
  make_model.py fixture KIND OUT.onnx      (KIND: see FIXTURES)

Every model takes one float tensor of shape 1xN under the input "features".

The demo model is a fixed formula, not a trained detector:
  logit = 12*entropy + 4*pe_flag - 6*printable_runs - 12   (features 257, 258, 260)
  score = sigmoid(logit)
so a PE file whose head is dense and high in entropy with few printable runs scores above 0.5
and an ordinary file well below. It needs N >= 261; with fewer features every run fails.
"""
import sys

import onnx
from onnx import TensorProto, helper

OPSET = [helper.make_opsetid("", 13)]
ML_OPSET = helper.make_opsetid("ai.onnx.ml", 1)

DEMO_WEIGHTS = {257: 12.0, 258: 4.0, 260: -6.0}
DEMO_BIAS = -12.0


def _input():
    return helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "N"])


def _const(name, dims, values, dtype=TensorProto.FLOAT):
    return helper.make_node(
        "Constant", [], [name], value=helper.make_tensor(name + "_v", dtype, dims, values))


def _float_out(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def _label_nodes():
    # First output: the sum of the features, so that the input is used.
    return [helper.make_node("ReduceSum", ["features"], ["label"], keepdims=1)]


def _model(nodes, outputs, opsets=OPSET, name="qorva"):
    graph = helper.make_graph(nodes, name, [_input()], outputs)
    model = helper.make_model(graph, opset_imports=opsets, producer_name="qorva")
    onnx.checker.check_model(model)
    return model


def demo():
    idx = sorted(DEMO_WEIGHTS)
    nodes = [
        _const("idx", [len(idx)], idx, TensorProto.INT64),
        helper.make_node("Gather", ["features", "idx"], ["picked"], axis=1),
        _const("w", [len(idx), 1], [DEMO_WEIGHTS[i] for i in idx]),
        _const("b", [1, 1], [DEMO_BIAS]),
        helper.make_node("MatMul", ["picked", "w"], ["wx"]),
        helper.make_node("Add", ["wx", "b"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["p"]),
        _const("one", [1, 1], [1.0]),
        helper.make_node("Sub", ["one", "p"], ["q"]),
        helper.make_node("Concat", ["q", "p"], ["probabilities"], axis=1),
        _const("half", [1, 1], [0.5]),
        helper.make_node("Greater", ["p", "half"], ["flag"]),
        helper.make_node("Cast", ["flag"], ["label"], to=TensorProto.INT64),
    ]
    outputs = [helper.make_tensor_value_info("label", TensorProto.INT64, [1, 1]),
               _float_out("probabilities", [1, 2])]
    return _model(nodes, outputs, name="qorva_demo")


def fixture_pair():
    nodes = _label_nodes() + [_const("probabilities", [1, 2], [0.3, 0.7])]
    return _model(nodes, [_float_out("label", [1, 1]), _float_out("probabilities", [1, 2])])


def fixture_one_by_one():
    nodes = _label_nodes() + [_const("probabilities", [1, 1], [0.9])]
    return _model(nodes, [_float_out("label", [1, 1]), _float_out("probabilities", [1, 1])])


def fixture_single():
    nodes = [_const("probabilities", [1, 2], [0.3, 0.7]),
             helper.make_node("ReduceSum", ["features"], ["s"], keepdims=1),
             helper.make_node("Mul", ["probabilities", "s"], ["scaled"])]
    return _model(nodes, [_float_out("probabilities", [1, 2])])


def fixture_rank0():
    nodes = _label_nodes() + [_const("probability", [], [0.7])]
    return _model(nodes, [_float_out("label", [1, 1]), _float_out("probability", [])])


def fixture_zipmap():
    seq = onnx.TypeProto()
    entry = seq.sequence_type.elem_type.map_type
    entry.key_type = TensorProto.INT64
    entry.value_type.tensor_type.elem_type = TensorProto.FLOAT
    nodes = _label_nodes() + [
        _const("probabilities", [1, 2], [0.3, 0.7]),
        helper.make_node("ZipMap", ["probabilities"], ["zipped"], domain="ai.onnx.ml",
                         classlabels_int64s=[0, 1]),
    ]
    outputs = [_float_out("label", [1, 1]), onnx.ValueInfoProto(name="zipped", type=seq)]
    return _model(nodes, outputs, opsets=OPSET + [ML_OPSET])


def fixture_refuse_empty():
    # Gathers feature 0: fine for any N >= 1, an out-of-range index for a 1x0 input.
    nodes = [
        _const("first", [1], [0], TensorProto.INT64),
        helper.make_node("Gather", ["features", "first"], ["label"], axis=1),
        _const("probabilities", [1, 2], [0.3, 0.7]),
    ]
    return _model(nodes, [_float_out("label", [1, 1]), _float_out("probabilities", [1, 2])])


def _typed_pair(dtype, values):
    # The second output 1x2 of another element type.
    def build():
        nodes = _label_nodes() + [_const("probabilities", [1, 2], values, dtype)]
        outputs = [_float_out("label", [1, 1]),
                   helper.make_tensor_value_info("probabilities", dtype, [1, 2])]
        return _model(nodes, outputs)
    return build


def fixture_no_input():
    # Constant outputs and no input at all.
    nodes = [_const("label", [1, 1], [0.0]), _const("probabilities", [1, 2], [0.3, 0.7])]
    graph = helper.make_graph(nodes, "qorva", [],
                              [_float_out("label", [1, 1]), _float_out("probabilities", [1, 2])])
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="qorva")
    onnx.checker.check_model(model)
    return model


FIXTURES = {
    "pair": fixture_pair,                  # second output 1x2 holding 0.3, 0.7
    "one_by_one": fixture_one_by_one,      # second output 1x1
    "single": fixture_single,              # one output only
    "rank0": fixture_rank0,                # second output a bare number
    "zipmap": fixture_zipmap,              # second output a sequence of maps
    "refuse_empty": fixture_refuse_empty,  # fails on a 1x0 input
    "no_input": fixture_no_input,          # takes no input
    "float16": _typed_pair(TensorProto.FLOAT16, [0.25, 0.75]),
    "bfloat16": _typed_pair(TensorProto.BFLOAT16, [0.25, 0.75]),
    "uint8": _typed_pair(TensorProto.UINT8, [0, 1]),
    "int8": _typed_pair(TensorProto.INT8, [0, -3]),
    "uint16": _typed_pair(TensorProto.UINT16, [0, 1]),
    "int16": _typed_pair(TensorProto.INT16, [0, 2]),
    "uint32": _typed_pair(TensorProto.UINT32, [0, 1]),
    "uint64": _typed_pair(TensorProto.UINT64, [0, 1]),
    "bool": _typed_pair(TensorProto.BOOL, [False, True]),
    "demo": demo,
}


def main(argv):
    if len(argv) == 3 and argv[1] == "demo":
        model, out = demo(), argv[2]
    elif len(argv) == 4 and argv[1] == "fixture" and argv[2] in FIXTURES:
        model, out = FIXTURES[argv[2]](), argv[3]
    else:
        sys.stderr.write(__doc__)
        return 2
    onnx.save(model, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

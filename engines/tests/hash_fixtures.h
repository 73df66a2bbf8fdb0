/*
 * Builds the inputs that the engine tests share: digests in the form the lists use, ONNX models
 * with a predictable score, and feature-name lists to go with them. make_model writes a Python
 * script into the test's folder and has run start it through run_host_program; the returned path
 * is then handed to the detector under test.
 */
#pragma once
// Shared pieces of the hash-list, verdict, file-facts and qorva-scan tests: a temporary folder,
// files, captured log lines, small scoring models.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engines/tests/host_program.h"
#include "platform/digest.h"
#include "testing/test_support.h"

namespace qorva::hash_testing {

namespace fs = std::filesystem;

using testing::LogCapture;
using testing::TempFolder;
using testing::write_file;

// Gives 64 upper-case hex digits. Tests compare it with check_file's digest as well as writing it
// into lists, so both uses depend on this letter case.
inline std::string hex_of(const std::string& bytes) {
  return hex_upper(sha256(bytes));
}

// A model whose probability of the malicious class is base + slope * features[index].
inline const char* MODEL_SCRIPT = R"PY(
import sys
import onnx
from onnx import TensorProto, helper
out, base, slope, index = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
def const(name, dims, vals, t=TensorProto.FLOAT):
    return helper.make_node("Constant", [], [name], value=helper.make_tensor(name + "_v", t, dims, vals))
nodes = [
    const("idx", [1], [index], TensorProto.INT64),
    helper.make_node("Gather", ["x", "idx"], ["picked"], axis=1),
    const("slope", [1, 1], [slope]), const("base", [1, 1], [base]), const("one", [1, 1], [1.0]),
    helper.make_node("Mul", ["picked", "slope"], ["scaled"]),
    helper.make_node("Add", ["scaled", "base"], ["p"]),
    helper.make_node("Sub", ["one", "p"], ["q"]),
    helper.make_node("Concat", ["q", "p"], ["probabilities"], axis=1),
    helper.make_node("ReduceSum", ["x"], ["label"], keepdims=1),
]
graph = helper.make_graph(nodes, "score", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "N"])],
    [helper.make_tensor_value_info("label", TensorProto.FLOAT, [1, 1]),
     helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, 2])])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 7
onnx.save(model, out)
)PY";

// A void function because ASSERT_TRUE returns without a value. A failure is recorded and ends run
// alone, not its caller. argv needs at least two entries, as the message prints the second.
inline void run(const std::vector<std::string>& argv) {
  ASSERT_TRUE(testing_host::run_host_program(argv, {})) << argv[1];
}

// The index must lie below the length of the feature vector; the default 258 fits the 261 names
// the verdict tests pass. A slope of 0 makes the score equal base for any file.
inline std::string make_model(const TempFolder& dir, const std::string& name, double base,
                              double slope, int index = 258) {
  const std::string script = write_file(dir.file("score_model.py"), MODEL_SCRIPT);
  const std::string out = dir.file(name + ".onnx");
  // std::to_string writes six decimals, so 0.49996 arrives as 0.499960 and finer digits would be
  // lost. Both paths go through host_path because the script may run outside Wine.
  run({QORVA_PYTHON, testing_host::host_path(script), testing_host::host_path(out),
       std::to_string(base), std::to_string(slope), std::to_string(index)});
  return out;
}

// For n = 3 the file holds ["f0","f1","f2"], for 0 an empty array. A second call in the same
// folder overwrites the first list.
inline std::string feature_list(const TempFolder& dir, size_t n) {
  std::string json = "[";
  for (size_t i = 0; i < n; ++i) json += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  return write_file(dir.file("features.json"), json + "]");
}

}  // namespace qorva::hash_testing

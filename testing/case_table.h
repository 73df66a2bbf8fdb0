#pragma once
// Tables of cases as parameterised tests: every row runs, and reports, as a test of its own,
// named after its description, so a failing row hides none of the others.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qorva::testing {

// A test's name made from a description: its ASCII letters and digits, every other run of
// characters one "_" (none at either end).
std::string case_name(std::string_view description);

// Names each row after its `name` member: INSTANTIATE_TEST_SUITE_P's last argument.
struct CaseName {
  template <typename Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return case_name(info.param.name);
  }
};

}  // namespace qorva::testing

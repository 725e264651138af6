// Names of the rows of parameterised tables, so that ctest lists and a
// failure reports "Replies/FtpDirTest.Changes/Refused" rather than a row
// number and the row's raw bytes. A name generator is the fourth argument of
// INSTANTIATE_TEST_SUITE_P; the names of one table must differ.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

// text as a test name: letters and digits kept, every other run of
// characters one underscore, none at either end; "Empty" for nothing left.
std::string CaseName(std::string_view text);

// A number as a test name: "Minus2" for -2, "10061" for 10061.
std::string CaseName(long long number);

// The row's index and text, for tables whose rows have no name and whose
// texts may read alike once made names: "3_a_b".
std::string NumberedName(std::size_t index, std::string_view text);

// The generator of tables whose rows carry their own name, as a member
// `name` or `Name`.
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    if constexpr (requires { info.param.name; }) {
      return CaseName(info.param.name);
    } else {
      return CaseName(info.param.Name);
    }
  }
};

// Prints a row that carries its own name by that name in gtest's messages
// ("where GetParam() = Refused") rather than as raw bytes. gtest finds it
// through the namespace of the row's type: a test file brings it there with
// `using ::PrintTo;` beside its rows.
template <class Row>
requires requires(const Row& row) {
  std::string_view(row.name);
}
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}
template <class Row>
requires requires(const Row& row) {
  std::string_view(row.Name);
}
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.Name;
}

// The generator of tables of plain numbers.
struct NumberName {
  template <class Number>
  std::string operator()(const ::testing::TestParamInfo<Number>& info) const {
    return CaseName(static_cast<long long>(info.param));
  }
};

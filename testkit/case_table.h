// Case tables for googletest's parameterised tests: a row prints as its name in test lists and
// failures, and names the test that runs it. A row is a struct whose first member is
// `const char *name`.
#ifndef ROMWRITE_TESTKIT_CASE_TABLE_H
#define ROMWRITE_TESTKIT_CASE_TABLE_H

#include <ostream>
#include <string>

namespace testkit {

// The last argument of INSTANTIATE_TEST_SUITE_P: the test of each row is called by the row's name.
struct CaseName {
    template <class Info> std::string operator()(const Info &info) const
    {
        return std::string(info.param.name);
    }
};

}  // namespace testkit

// Lets a case table's row print as its name in test lists and failures.
#define CASE_NAMED(Type)                                                                           \
    friend void PrintTo(const Type &c, std::ostream *os)                                           \
    {                                                                                              \
        *os << c.name;                                                                             \
    }

#endif

#include <gtest/gtest.h>

#include "platform/failure.h"

namespace nl {
namespace {

TEST(FailureFromSystemError, MapsSystemErrorsToNumbersAndDescriptions) {
    struct Case {
        std::uint32_t error;
        std::int32_t number;
        const wchar_t* description;
    };
    const Case cases[] = {
        {32, 70, L"Permission denied"},   // sharing violation
        {5, 70, L"Permission denied"},    // access denied
        {33, 70, L"Permission denied"},   // lock violation
        {1224, 70, L"Permission denied"}, // mapped image: a running NL6.EXE
        {19, 70, L"Permission denied"},   // write protected
        {21, 71, L"Disk not ready"},
        {80, 58, L"File already exists"},
        {8, 7, L"Out of memory"},
        {14, 7, L"Out of memory"},
        {2, 53, L"File not found"},
        {3, 76, L"Path not found"},
        {112, 61, L"Disk full"},
        {39, 61, L"Disk full"},
        {183, 58, L"File already exists"},
        {193, 5, L"Invalid procedure call or argument"},
        {1223, 32755, L"Start declined at the elevation prompt"},  // the user said no
        {740, 75, L"Path/File access error"},  // elevation required, where no prompt follows
        {1117, 75, L"Path/File access error"},  // anything else
    };
    for (const Case& c : cases) {
        const Failure f = FailureFromSystemError(c.error);
        EXPECT_EQ(f.Number(), c.number) << "error " << c.error;
        EXPECT_EQ(f.Description(), c.description) << "error " << c.error;
        EXPECT_EQ(f.SystemCode(), c.error) << "the system's code travels with the failure";
    }
    EXPECT_EQ(MakeFailure(70).SystemCode(), 0u) << "a failure of no system call carries no code";
}

}  // namespace
}  // namespace nl

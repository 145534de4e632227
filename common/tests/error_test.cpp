/*
 * Tests that a copied IoError reports the same as its source, whether it came from an errno value
 * or from a kind with its own text.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace {

using common::IoError;
using common::IoErrorKind;

TEST(IoErrorTest, CopyKeepsOsNumberOrKindAndText) {
    IoError os = IoError::from_errno(ECONNRESET);
    IoError os_copy = os.copy();
    EXPECT_EQ(os_copy.raw_os_error(), ECONNRESET);
    EXPECT_EQ(os_copy.kind(), IoErrorKind::ConnectionReset);
    EXPECT_EQ(os_copy.to_string(), os.to_string());

    IoError custom(IoErrorKind::TimedOut, "tcp connect timeout after 5s");
    IoError custom_copy = custom.copy();
    EXPECT_EQ(custom_copy.kind(), IoErrorKind::TimedOut);
    EXPECT_FALSE(custom_copy.raw_os_error().has_value());
    EXPECT_EQ(custom_copy.to_string(), "tcp connect timeout after 5s");
}

TEST(IoErrorTest, OsErrorDisplaysNumber) {
    // The wording and the number 111 are Linux's for ECONNREFUSED; other platforms may number it
    // differently.
    EXPECT_EQ(IoError::from_errno(ECONNREFUSED).to_string(), "Connection refused (os error 111)");
}

}  // namespace

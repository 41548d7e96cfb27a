// The image maker's --payload-file: a payload that cannot be read or is larger than any image it
// writes is refused with a message and a failure status, and no image file is left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bootloader_model.h"
#include "case_table.h"
#include "firmware_image.h"
#include "pty_session.h"

namespace e2e {
using namespace testkit;
namespace {

struct PayloadFileCase {
    const char *name;
    CASE_NAMED(PayloadFileCase)
    enum { Directory, DevZero, OneByteTooMany, Largest } source;
    const char *message;  // on the maker's output; empty: the image is written
};

class PayloadFile : public ::testing::TestWithParam<PayloadFileCase> {};

TEST_P(PayloadFile, IsTakenWholeOrRefused)
{
    const PayloadFileCase &c = GetParam();
    TempDir dir;
    std::string payload = dir.file("payload.bin");
    switch (c.source) {
    case PayloadFileCase::Directory: ASSERT_EQ(mkdir(payload.c_str(), 0755), 0); break;
    case PayloadFileCase::DevZero: payload = "/dev/zero"; break;
    case PayloadFileCase::OneByteTooMany:
    case PayloadFileCase::Largest: {
        off_t size = static_cast<off_t>(vdev::kFlashMax) +
                     (c.source == PayloadFileCase::OneByteTooMany ? 1 : 0);
        FILE *f = fopen(payload.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fclose(f);
        ASSERT_EQ(truncate(payload.c_str(), size), 0);  // sparse: nothing written to the disk
        break;
    }
    }
    std::string out = dir.file("fw.bin");
    SessionOptions o;
    o.program = ROMWRITE_MKIMAGE_BIN;
    o.args = {out, "--payload-file", payload};
    o.use_terminal = false;
    PtySession s(o);
    ASSERT_TRUE(s.start()) << s.failure();
    ASSERT_TRUE(s.wait_exit(20000)) << s.failure();
    ASSERT_TRUE(s.exited()) << s.status_text();
    struct stat written;
    if (*c.message) {
        EXPECT_EQ(s.exit_code(), 1);
        EXPECT_NE(s.plain().find(c.message), std::string::npos) << s.plain();
        EXPECT_NE(stat(out.c_str(), &written), 0) << "no image is written";
    } else {
        EXPECT_EQ(s.exit_code(), 0) << s.plain();
        ASSERT_EQ(stat(out.c_str(), &written), 0);
        EXPECT_EQ(static_cast<size_t>(written.st_size), vdev::kImageHeaderSize + vdev::kFlashMax);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mkimage, PayloadFile,
    ::testing::Values(PayloadFileCase{"Directory", PayloadFileCase::Directory, "cannot read"},
                      PayloadFileCase{"DevZero", PayloadFileCase::DevZero,
                                      "the largest payload it writes"},
                      PayloadFileCase{"OneByteTooMany", PayloadFileCase::OneByteTooMany,
                                      "the largest payload it writes"},
                      PayloadFileCase{"Largest", PayloadFileCase::Largest, ""}),
    CaseName());

}  // namespace
}  // namespace e2e

// The wine prefix a test program makes once for all its cases (the slow part), and the one
// wineserver that serves them. Each test program says how its prefix is made; keeping the server,
// ending it and giving the prefix back are the same for all.
#ifndef ROMWRITE_WINE_PREFIX_H
#define ROMWRITE_WINE_PREFIX_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fixture.h"

namespace wine {

class PrefixEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (std::system(WINESERVER_BIN " -k") != 0) {
            // Nothing was running any more.
        }
        dir_.reset();
    }
    static const std::string &path() { return path_; }

protected:
    // A fresh folder for the prefix that path() then names.
    void make_folder()
    {
        dir_ = std::make_unique<testkit::TempDir>();
        path_ = dir_->file("prefix");
    }
    // Called once the prefix is made: the server that made it goes, and the next one is kept
    // running until TearDown rather than for three seconds after each program.
    static void keep_one_server()
    {
        ASSERT_EQ(std::system(WINESERVER_BIN " -w"), 0);
        ASSERT_EQ(std::system(WINESERVER_BIN " -p"), 0);
    }

private:
    std::unique_ptr<testkit::TempDir> dir_;
    static inline std::string path_;
};

}  // namespace wine

#endif

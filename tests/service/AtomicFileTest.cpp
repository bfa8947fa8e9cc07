/*
 * These tests run write_file_atomically and remove_leftover_temporaries in a fresh directory per
 * test. They check that a file is replaced with the given mode, that a symbolic link is replaced
 * rather than written through, and that a failure returns errno with the old content kept. They
 * also check that only leftover temporaries matching the path's own name pattern are removed.
 * Counting directory entries proves no temporary file is left behind.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "service/AtomicFile.h"

namespace kovrel {
namespace {
namespace fs = boost::filesystem;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // unique_path fills each % with a random hex digit so separate runs get separate
        // directories; TearDown removes the directory with all it holds.
        dir_ = fs::temp_directory_path() / fs::unique_path("atomic-%%%%-%%%%");
        fs::create_directory(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Gives the whole file as a string, or an empty string if it cannot be opened.
    static std::string Read(const fs::path& path) {
        std::ifstream in(path.string());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
};

TEST_F(AtomicFile, ReplacesContentWithOwnerOnlyModeAndLeavesNothingBehind) {
    const fs::path path = dir_ / "session.xml";
    // The old content is longer than "new", so reading back exactly "new" shows the file was
    // replaced rather than overwritten in place.
    std::ofstream(path.string()) << "old content that is longer";
    ::chmod(path.c_str(), 0644);
    ASSERT_EQ(write_file_atomically(path.string(), "new", 0600), 0);
    EXPECT_EQ(Read(path), "new");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // A single entry means no temporary file was left next to the result.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, ReplacesALinkRatherThanWritingThroughIt) {
    const fs::path target = dir_ / "target";
    std::ofstream(target.string()) << "target";
    const fs::path link = dir_ / "session.xml";
    fs::create_symlink(target, link);
    ASSERT_EQ(write_file_atomically(link.string(), "new", 0600), 0);
    // The target keeps its content and the link becomes a regular file holding the new data.
    EXPECT_EQ(Read(target), "target");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(Read(link), "new");
}

TEST_F(AtomicFile, FailureReportsErrnoAndKeepsTheOldFile) {
    // A missing parent directory is reported as the returned ENOENT value.
    EXPECT_EQ(write_file_atomically((dir_ / "missing" / "f").string(), "x", 0600), ENOENT);
    // A directory in the way: the rename fails and the temporary file goes.
    const fs::path taken = dir_ / "taken";
    fs::create_directory(taken);
    std::ofstream((taken / "keep").string()) << "kept";
    EXPECT_NE(write_file_atomically(taken.string(), "x", 0600), 0);
    EXPECT_EQ(Read(taken / "keep"), "kept");
    // Only "taken" remains, so the temporary made for the failed rename was removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, RemovesOnlyTheLeftoverTemporariesOfItsOwnPath) {
    const fs::path path = dir_ / "session.xml";
    // Removed names are the path plus ".tmp-" plus exactly six letters or digits. Kept names have
    // five or seven characters, a dot, another base name, or no suffix, and a directory and a link
    // with the prefix stay too.
    const char* const removed[] = {"session.xml.tmp-Ab12Cd", "session.xml.tmp-000000"};
    const char* const kept[] = {"session.xml",
                                "session.xml.broken",
                                "session.xml.tmp-Ab12C",
                                "session.xml.tmp-Ab12Cde",
                                "session.xml.tmp-Ab.2Cd",
                                "other.xml.tmp-Ab12Cd"};
    for (const char* name : removed) std::ofstream((dir_ / name).string()) << "secret";
    for (const char* name : kept) std::ofstream((dir_ / name).string()) << "kept";
    fs::create_directory(dir_ / "session.xml.tmp-folder");
    fs::create_symlink(dir_ / "session.xml", dir_ / "session.xml.tmp-linked");

    const std::vector<std::string> gone = remove_leftover_temporaries(path.string());
    EXPECT_EQ(gone.size(), 2u);
    for (const char* name : removed) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    for (const char* name : kept) EXPECT_EQ(Read(dir_ / name), "kept") << name;
    EXPECT_TRUE(fs::is_directory(dir_ / "session.xml.tmp-folder"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "session.xml.tmp-linked"));
}

}  // namespace
}  // namespace kovrel

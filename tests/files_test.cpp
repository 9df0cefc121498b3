// The file layer's promises to its callers: the order of the temporary-name
// hooks (a signal handler relies on it), links followed to their end, and a
// folder replaced whole or not at all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cli_helpers.hpp"
#include "files/atomic_write.hpp"
#include "files/folder.hpp"
#include "files/output_path.hpp"

namespace {

using kt::scratch;

// What the hooks were told, in order: "before", a path, or "gone".
struct hook_log {
    std::vector<std::string> events;
    km::temp_file_watch watch() {
        km::temp_file_watch w;
        w.context = this;
        w.before_create = [](void* c) { static_cast<hook_log*>(c)->events.push_back("before"); };
        w.notify = [](const char* p, void* c) {
            auto* log = static_cast<hook_log*>(c);
            if (!p) {
                log->events.push_back("gone");
                return;
            }
            // The name exists when it is told: that is what makes removing it safe.
            log->events.push_back(::access(p, F_OK) == 0 ? "made" : "told a name that is not there");
        };
        return w;
    }
};

bool accept_all(std::string_view) { return true; }

TEST(FileHooks, EachCreationIsBracketedAndEachNameReportedGone) {
    scratch s;
    kt::spit(s / "file", std::string("x"));
    ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0600), 0);
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    const std::vector<km::folder_file> files = {{"a", bytes}, {"b", bytes}};
    struct hook_case {
        const char* name;
        std::function<bool(const km::temp_file_watch&)> act;
        bool ok;
        std::vector<std::string> events;
    };
    const std::vector<hook_case> cases = {
        {"new file", [&](const km::temp_file_watch& w) { return km::write_file_contents((s / "new").c_str(), bytes, w); },
         true, {"before", "made", "gone"}},
        {"missing folder",
         [&](const km::temp_file_watch& w) { return km::write_file_contents((s / "no/new").c_str(), bytes, w); },
         false, {"before", "gone"}},
        {"rename fails", [&](const km::temp_file_watch& w) { return km::write_file_contents(s.path.c_str(), bytes, w); },
         false, {"before", "made", "gone"}},
        {"file through its output rules",
         [&](const km::temp_file_watch& w) { return km::write_output(s / "file", bytes, w); }, true,
         {"before", "made", "gone"}},
        {"stream",
         [&](const km::temp_file_watch& w) {
             const int reader = ::open((s / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
             const bool ok = km::write_output(s / "fifo", bytes, w);
             ::close(reader);
             return ok;
         },
         true, {}},
        {"new folder",
         [&](const km::temp_file_watch& w) {
             return km::replace_folder(s / "dir", files, accept_all, w).failure == km::folder_failure::none;
         },
         true, {"before", "made", "gone"}},
        {"folder replaced",
         [&](const km::temp_file_watch& w) {
             return km::replace_folder(s / "dir", files, accept_all, w).failure == km::folder_failure::none;
         },
         true, {"before", "made", "gone"}},
        {"folder in a missing folder",
         [&](const km::temp_file_watch& w) {
             return km::replace_folder(s / "no/dir", files, accept_all, w).failure ==
                    km::folder_failure::cannot_create;
         },
         true, {"before", "gone"}},
    };
    for (const hook_case& c : cases) {
        SCOPED_TRACE(c.name);
        hook_log log;
        EXPECT_EQ(c.act(log.watch()), c.ok);
        EXPECT_EQ(log.events, c.events);
        EXPECT_FALSE(kt::has_temporary(s.path));
    }
    EXPECT_EQ(kt::entries(s / "dir"), (std::vector<std::string>{"a", "b"}));
}

TEST(FileLinks, ChainsAreFollowedFromEachLinksOwnFolder) {
    scratch s;
    ::mkdir((s / "one").c_str(), 0755);
    ::mkdir((s / "two").c_str(), 0755);
    kt::spit(s / "two/end", std::string("x"));
    ASSERT_EQ(::symlink("../two/end", (s / "one/mid").c_str()), 0);
    ASSERT_EQ(::symlink("one/mid", (s / "start").c_str()), 0);
    ASSERT_EQ(::symlink((s / "two/free").c_str(), (s / "absolute").c_str()), 0);
    ASSERT_EQ(::symlink("self", (s / "self").c_str()), 0);
    struct link_case {
        const char* name;
        std::string path;
        bool followed;
        std::string ends;
        bool exists;
    };
    const std::vector<link_case> cases = {
        {"relative chain", s / "start", true, s / "one/../two/end", true},
        {"absolute to a free name", s / "absolute", true, s / "two/free", false},
        {"no link", s / "two/end", true, s / "two/end", true},
        {"loop", s / "self", false, "", false},
        {"through a file", s / "two/end/x", false, "", false},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<km::link_target> at = km::follow_links(c.path);
        ASSERT_EQ(at.has_value(), c.followed);
        if (!at) continue;
        EXPECT_EQ(at->path, c.ends);
        EXPECT_EQ(at->exists, c.exists);
    }
}

// A name the filter refuses stops the run before anything is written; a
// folder where a file must go fails it, and the folder is as it was.
TEST(FileFolders, RefusedOrFailedRunsLeaveTheFolderAsItWas) {
    scratch s;
    const std::vector<std::uint8_t> bytes = {7};
    ::mkdir((s / "out").c_str(), 0700);
    kt::spit(s / "out/keep", std::string("earlier"));
    const auto only_keep = [](std::string_view n) { return n == "keep"; };
    const std::vector<km::folder_file> clash = {{"keep", bytes}, {"keep", bytes}};
    km::folder_outcome o = km::replace_folder(s / "out", clash, only_keep);
    EXPECT_EQ(o.failure, km::folder_failure::cannot_write);
    EXPECT_EQ(o.file, "keep");
    EXPECT_EQ(kt::slurp(s / "out/keep"), "earlier");

    kt::spit(s / "out/stranger", std::string("x"));
    o = km::replace_folder(s / "out", std::vector<km::folder_file>{{"keep", bytes}}, only_keep);
    EXPECT_EQ(o.failure, km::folder_failure::other_files);
    EXPECT_EQ(kt::entries(s / "out"), (std::vector<std::string>{"keep", "stranger"}));
    EXPECT_EQ(kt::entries(s.path), std::vector<std::string>{"out"});
}

}  // namespace

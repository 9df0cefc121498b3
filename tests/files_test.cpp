// The file layer's promises to its callers: the order of the temporary-name
// hooks (a signal handler relies on it), links followed to their end, a
// folder replaced whole or not at all, and named files read only from inside
// their folder and within its budget.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli_helpers.hpp"
#include "files/atomic_write.hpp"
#include "files/beneath.hpp"
#include "files/directory.hpp"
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
    const std::vector<km::directory_file> files = {{"a", bytes}, {"b", bytes}};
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
             return !km::replace_directory(s / "dir", files, accept_all, w);
         },
         true, {"before", "made", "gone"}},
        {"folder replaced",
         [&](const km::temp_file_watch& w) {
             return !km::replace_directory(s / "dir", files, accept_all, w);
         },
         true, {"before", "made", "gone"}},
        {"folder in a missing folder",
         [&](const km::temp_file_watch& w) {
             const std::optional<km::fault> why = km::replace_directory(s / "no/dir", files, accept_all, w);
             return why && why->message == "could not create output directory";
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
    // As the kernel resolves: 40 links in a row are followed, 41 are not
    // (link 0 names the file, link k names link k-1).
    // catches: the hop count compared with < (a chain of 40 refused)
    for (int k = 0; k <= 41; ++k)
        ASSERT_EQ(::symlink(k == 0 ? "two/end" : ("hop" + std::to_string(k - 1)).c_str(), (s / ("hop" + std::to_string(k))).c_str()), 0);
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
        {"40 links", s / "hop39", true, s / "two/end", true},
        {"41 links", s / "hop40", false, "", false},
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
    const std::vector<km::directory_file> clash = {{"keep", bytes}, {"keep", bytes}};
    std::optional<km::fault> why = km::replace_directory(s / "out", clash, only_keep);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->code, kestrelmod::error_code::folder_failed);
    EXPECT_EQ(why->message, "could not write keep");
    EXPECT_EQ(kt::slurp(s / "out/keep"), "earlier");

    kt::spit(s / "out/stranger", std::string("x"));
    why = km::replace_directory(s / "out", std::vector<km::directory_file>{{"keep", bytes}}, only_keep);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->message, "output directory holds other files");
    EXPECT_EQ(kt::entries(s / "out"), (std::vector<std::string>{"keep", "stranger"}));
    EXPECT_EQ(kt::entries(s.path), std::vector<std::string>{"out"});
}

// Each path a folder names is read from inside the folder or refused with
// the reason; files held in memory follow the same path rules.
TEST(FileBeneath, NamedPathsAreReadFromInsideTheFolderOnly) {
    scratch s;
    ::mkdir((s / "f").c_str(), 0755);
    ::mkdir((s / "f/sub").c_str(), 0755);
    kt::spit(s / "f/a", std::string("alpha"));
    kt::spit(s / "f/sub/b", std::string("beta"));
    kt::spit(s / "outside", std::string("secret"));
    ASSERT_EQ(::symlink("sub", (s / "f/in").c_str()), 0);
    ASSERT_EQ(::symlink((s / "outside").c_str(), (s / "f/out").c_str()), 0);
    ASSERT_EQ(::symlink("../f/a", (s / "f/round").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (s / "f/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((s / "f/fifo").c_str(), 0600), 0);
    const km::held_files held = {{"a", {'a', 'l', 'p', 'h', 'a'}}, {"sub/b", {'b', 'e', 't', 'a'}}};
    struct path_case {
        const char* rel;
        std::string read;  // what is read, when `why` is empty
        std::string why;
        bool in_memory;    // the same answer for files held in memory
    };
    const std::vector<path_case> cases = {
        {"a", "alpha", "", true},
        {"sub/b", "beta", "", true},
        {"in/b", "beta", "", false},
        {"./sub//b", "beta", "", false},
        {"", "", "the path is empty", true},
        {"/a", "", "'/a' is an absolute path", true},
        {"sub/../a", "", "'sub/../a' holds a '..' component", true},
        {"..", "", "'..' holds a '..' component", true},
        {"out", "", "'out' leads out of the folder", false},
        {"round", "", "'round' leads out of the folder", false},
        {".", "", "'.' leads out of the folder", false},
        {"sub", "", "'sub' is not a regular file", false},
        {"fifo", "", "'fifo' is not a regular file", false},
        {"dangling", "", "could not read 'dangling'", false},
        {"none", "", "could not read 'none'", true},
        {"a/x", "", "could not read 'a/x'", false},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.rel);
        km::files_beneath disk{s / "f", nullptr, 1000};
        km::files_beneath memory{"", &held, 1000};
        for (km::files_beneath* from : {&disk, &memory}) {
            if (from == &memory && !c.in_memory) continue;
            km::fault why;
            const std::optional<km::byte_store> got = km::read_beneath(*from, c.rel, why);
            EXPECT_EQ(why.message, c.why);
            ASSERT_EQ(got.has_value(), c.why.empty());
            if (!got) {
                EXPECT_EQ(why.code, km::error_code::folder_failed);
            }
            if (got) {
                EXPECT_EQ(std::string(got->begin(), got->end()), c.read);
            }
        }
    }
}

// Every byte read is charged to the budget, a limit reads and charges only
// the first bytes, and a file larger than what is left is refused unread,
// the same on disk and in memory.
TEST(FileBeneath, ReadsAreChargedToOneBudget) {
    scratch s;
    kt::spit(s / "ten", std::string("0123456789"));
    const km::held_files held = {{"ten", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}}};
    km::files_beneath disk{s.path, nullptr, 25};
    km::files_beneath memory{"", &held, 25};
    for (km::files_beneath* from : {&disk, &memory}) {
        SCOPED_TRACE(from == &disk ? "disk" : "memory");
        km::fault why;
        std::optional<km::byte_store> got = km::read_beneath(*from, "ten", why, 4);
        ASSERT_TRUE(got) << why.message;
        EXPECT_EQ(std::string(got->begin(), got->end()), "0123");
        EXPECT_EQ(from->budget, 21u);
        got = km::read_beneath(*from, "ten", why);
        ASSERT_TRUE(got) << why.message;
        EXPECT_EQ(got->size(), 10u);
        EXPECT_EQ(from->budget, 11u);
        ASSERT_TRUE(km::read_beneath(*from, "ten", why));
        EXPECT_EQ(from->budget, 1u);
        // Too large for what is left, even with a limit that would fit.
        EXPECT_FALSE(km::read_beneath(*from, "ten", why, 1));
        EXPECT_EQ(why.message, "'ten' is larger than any model needs");
        EXPECT_EQ(from->budget, 1u);
    }
}

}  // namespace

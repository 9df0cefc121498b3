// What the output path names decides how edit, set-texture and textures
// write it: files and free names are replaced (also at the end of a chain of
// links, the links staying links), FIFOs and character devices written into,
// anything else refused untouched; a path that leads to the input is refused
// for safety. Folders of output are swapped whole, one run at a time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "builder.hpp"
#include "cli_helpers.hpp"
#include "container/container.hpp"
#include "kestrelmod/kestrelmod.hpp"
#include "texture_models.hpp"

namespace {

using kt::scratch;

// The edit command gets this through run_tool, and the last test hands the same text to apply_edit
// in process, so the two results can be compared byte for byte.
const std::string toggle_request = R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1}]})";
// Compared with the whole of standard output, so the spacing and the closing newline count too.
const std::string write_failed = "{\"status\": \"error\", \"error\": \"could not write output file\"}\n";
// Expected on standard error with standard output empty, unlike write_failed, which is a status
// object on standard output.
const std::string safety = "error: output path must differ from input (safety)\n";

// The message goes in without JSON escaping, so it must hold no quotes or backslashes.
std::string error_status(const std::string& message) {
    return "{\"status\": \"error\", \"error\": \"" + message + "\"}\n";
}

// The ok status object of either form: one line for a model, indented for a folder.
bool is_ok(const kt::tool_result& r) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The exit status
    // must be 0 as well; what follows the status field is not looked at.
    return r.status == 0 && (r.out.rfind("{\"status\": \"ok\"", 0) == 0 || r.out.rfind("{\n  \"status\": \"ok\"", 0) == 0);
}

// lstat does not follow a link at the end of the path, so a link reports S_IFLNK whatever it leads
// to. A name that is missing gives 0, which equals none of the S_IF kinds.
mode_t kind_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

std::string link_text(const std::string& path) {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. On a
    // path that is no link it fails and the result is empty, which lets callers ask about a name
    // of whatever kind.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// Every name under a folder with its bytes, as a whole to compare.
std::vector<std::pair<std::string, std::string>> contents(const std::string& dir) {
    // The pairs keep the order kt::entries gives, and comparing two vectors is sensitive to that
    // order as well as to names and bytes.
    std::vector<std::pair<std::string, std::string>> all;
    for (const std::string& n : kt::entries(dir)) all.emplace_back(n, kt::slurp(dir + "/" + n));
    return all;
}

// Device nodes need the right to make them; without it those cases are left out.
bool make_node(const std::string& path, mode_t kind, dev_t dev) { return ::mknod(path.c_str(), kind | 0600, dev) == 0; }

// Binding is what creates the name in the file system. Nobody listens on the socket; the cases
// need just a node of this kind.
bool make_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed array and the terminating zero must fit too. On Linux it has 108 bytes,
    // so a path of 107 characters passes and one of 108 is turned down, which makes the caller
    // skip its case.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Closing the descriptor does not remove the bound name, so the socket node is still there
    // when the tool runs.
    if (fd >= 0) ::close(fd);
    return ok;
}

// The two commands that write a model file, each with its input and the
// bytes it writes to a plain new path.
struct model_writer {
    const char* name;
    // Builds the argument list for a given input and output, since set-texture has two more
    // arguments between them while edit has none.
    std::function<std::vector<std::string>(const std::string& in, const std::string& out)> args;
    // Passed to run_tool beside the arguments; empty for set-texture, whose change is given wholly
    // by its arguments.
    std::string request;
};

// examples/head.Z's texture 0 put back from the picture the tool itself made.
std::vector<model_writer> model_writers(const scratch& s) {
    // The caller must have put in.Z into the scratch folder already, as this runs the tool on it
    // at once. A failure is an EXPECT because gtest's ASSERT macros return without a value and so
    // do not compile in a function that returns one.
    kt::tool_result pics = kt::run_tool({"textures", s / "in.Z", s / "pics"});
    EXPECT_EQ(pics.status, 0) << pics.out << pics.err;
    // The lambda below captures this string by value; it is called after this function has
    // returned, when a reference would dangle.
    const std::string png = s / "pics/texture-00.png";
    return {
        {"edit", [](const std::string& in, const std::string& out) { return std::vector<std::string>{"edit", in, out}; },
         toggle_request},
        {"set-texture",
         [png](const std::string& in, const std::string& out) {
             return std::vector<std::string>{"set-texture", in, "0", png, out};
         },
         ""},
    };
}

// The two paths differ when the argument is a link: the tool is given the link, and the bytes are
// looked for at the end of it.
struct setup {
    std::string arg;    // the output path given to the tool
    std::string lands;  // where the written bytes must be found ("" when refused)
};

// Picks the checks made after a run: replaced wants a regular file with the expected bytes at
// lands, streamed wants the nodes unchanged and a FIFO's reader to receive the bytes, refused
// wants the write error and an unchanged folder.
enum class outcome { replaced, streamed, refused };

struct output_case {
    const char* name;
    outcome expect;
    // Called with a fresh, empty folder. The test prints errno when nothing comes back, so a
    // failing call should be the last thing done before returning.
    std::function<std::optional<setup>(const std::string& dir)> make;  // nothing: cannot be made here
};

// The whole table is run once for each model writer. Link texts without a leading slash resolve
// from the folder that holds the link, not from the working folder of the test or the tool.
const std::vector<output_case> output_cases = {
    {"regular file", outcome::replaced,
     [](const std::string& d) -> std::optional<setup> {
         // The old bytes differ from a model file, so a write that did not happen cannot pass the
         // comparison.
         kt::spit(d + "/out.Z", std::string("previous"));
         return setup{d + "/out.Z", d + "/out.Z"};
     }},
    {"missing name", outcome::replaced,
     [](const std::string& d) -> std::optional<setup> { return setup{d + "/out.Z", d + "/out.Z"}; }},
    {"link to a file elsewhere", outcome::replaced,
     [](const std::string& d) -> std::optional<setup> {
         ::mkdir((d + "/far").c_str(), 0755);
         kt::spit(d + "/far/real.Z", std::string("previous"));
         // The target is in another folder than the link, so a tool that put its new file beside
         // the link, or renamed over the link, would be caught.
         if (::symlink("far/real.Z", (d + "/out.Z").c_str()) != 0) return std::nullopt;
         return setup{d + "/out.Z", d + "/far/real.Z"};
     }},
    {"chain of links to a file", outcome::replaced,
     [](const std::string& d) -> std::optional<setup> {
         ::mkdir((d + "/far").c_str(), 0755);
         kt::spit(d + "/far/real.Z", std::string("previous"));
         if (::symlink("real.Z", (d + "/far/hop").c_str()) != 0) return std::nullopt;
         // This hop is absolute and the one in far is relative: d/out.Z leads to d/far/hop, whose
         // text real.Z must be resolved in d/far. Resolving it in d would give d/real.Z, and the
         // bytes would be missing at lands.
         if (::symlink((d + "/far/hop").c_str(), (d + "/out.Z").c_str()) != 0) return std::nullopt;
         return setup{d + "/out.Z", d + "/far/real.Z"};
     }},
    {"link to a free name", outcome::replaced,
     [](const std::string& d) -> std::optional<setup> {
         ::mkdir((d + "/far").c_str(), 0755);
         // The folder far exists but new.Z does not, so the link dangles until the tool creates
         // the file at its end.
         if (::symlink("far/new.Z", (d + "/out.Z").c_str()) != 0) return std::nullopt;
         return setup{d + "/out.Z", d + "/far/new.Z"};
     }},
    {"FIFO", outcome::streamed,
     [](const std::string& d) -> std::optional<setup> {
         // Opening a FIFO for writing normally waits for a reader, so the test opens the reading
         // end before it starts the tool.
         if (::mkfifo((d + "/out.Z").c_str(), 0600) != 0) return std::nullopt;
         return setup{d + "/out.Z", d + "/out.Z"};
     }},
    {"link to a FIFO", outcome::streamed,
     [](const std::string& d) -> std::optional<setup> {
         if (::mkfifo((d + "/pipe").c_str(), 0600) != 0 || ::symlink("pipe", (d + "/out.Z").c_str()) != 0)
             return std::nullopt;
         return setup{d + "/out.Z", d + "/pipe"};
     }},
    // A node of the null device, made here: what it is given goes nowhere.
    {"character device", outcome::streamed,
     [](const std::string& d) -> std::optional<setup> {
         // Making a device node usually needs privileges, so an ordinary user sees this case
         // reported as skipped.
         if (!make_node(d + "/out.Z", S_IFCHR, ::makedev(1, 3))) return std::nullopt;
         return setup{d + "/out.Z", d + "/out.Z"};
     }},
    {"folder", outcome::refused,
     [](const std::string& d) -> std::optional<setup> {
         ::mkdir((d + "/out.Z").c_str(), 0755);
         // shape descends into folders and records file bytes, so losing or changing this file
         // would show in the comparison.
         kt::spit(d + "/out.Z/inside", std::string("kept"));
         return setup{d + "/out.Z", ""};
     }},
    {"link to a folder", outcome::refused,
     [](const std::string& d) -> std::optional<setup> {
         ::mkdir((d + "/far").c_str(), 0755);
         if (::symlink("far", (d + "/out.Z").c_str()) != 0) return std::nullopt;
         return setup{d + "/out.Z", ""};
     }},
    {"socket", outcome::refused,
     [](const std::string& d) -> std::optional<setup> {
         if (!make_socket(d + "/out.Z")) return std::nullopt;
         return setup{d + "/out.Z", ""};
     }},
    // Major 0 has no block driver: even a faulty write could not reach a disk.
    {"block device", outcome::refused,
     [](const std::string& d) -> std::optional<setup> {
         if (!make_node(d + "/out.Z", S_IFBLK, ::makedev(0, 0))) return std::nullopt;
         return setup{d + "/out.Z", ""};
     }},
    {"links that loop", outcome::refused,
     [](const std::string& d) -> std::optional<setup> {
         // out.Z leads to b and b back to out.Z, so following the links never reaches a file or a
         // free name.
         if (::symlink("b", (d + "/out.Z").c_str()) != 0 || ::symlink("out.Z", (d + "/b").c_str()) != 0)
             return std::nullopt;
         return setup{d + "/out.Z", ""};
     }},
    {"link into a missing folder", outcome::refused,
     [](const std::string& d) -> std::optional<setup> {
         // Unlike the link to a free name, the folder in the link text does not exist, so there is
         // nowhere to create the file. The shape check also shows that the tool did not make the
         // folder.
         if (::symlink("nowhere/new.Z", (d + "/out.Z").c_str()) != 0) return std::nullopt;
         return setup{d + "/out.Z", ""};
     }},
};

// Everything under `dir` by name and kind (links by their text), to see that
// a refused write changed nothing.
std::vector<std::string> shape(const std::string& dir) {
    // Gives one line per name, with nested names prefixed. On Linux a folder out.Z holding a file
    // inside with the bytes kept gives "out.Z 16384 " and then "out.Z/inside 32768 kept".
    // Permissions and times are not recorded.
    std::vector<std::string> all;
    for (const std::string& n : kt::entries(dir)) {
        const std::string p = dir + "/" + n;
        // The kind is that of the name itself, so a link to a folder is noted by its text and not
        // entered. That keeps the recursion finite when links form a loop.
        const mode_t k = kind_of(p);
        std::string line = n;
        line += ' ';
        line += std::to_string(k);
        line += ' ';
        if (k == S_IFLNK) line += link_text(p);
        // Bytes are read from regular files alone; reading a FIFO here could block, and for a
        // device the kind is enough.
        if (k == S_IFREG) line += kt::slurp(p);
        all.push_back(line);
        if (k == S_IFDIR)
            for (const std::string& inner : shape(p)) {
                // The inner line already holds name, kind and bytes, so putting the folder's name
                // and a slash in front makes it a path relative to the outermost folder.
                std::string nested = n;
                nested += '/';
                nested += inner;
                all.push_back(std::move(nested));
            }
    }
    return all;
}

// Runs both writers against the whole table. Each writer first writes to a plain new path, and
// those bytes are the measure for its cases, so the comparisons rely on a command giving the same
// bytes on a second run.
TEST(CliOutputPath, EachKindOfOutputIsWrittenAsItsKindAllows) {
    scratch s;
    kt::spit(s / "in.Z", kt::slurp(std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z"));
    for (const model_writer& w : model_writers(s)) {
        SCOPED_TRACE(w.name);
        // What the command writes, from a plain run.
        const std::string plain = s / (std::string(w.name) + ".Z");
        kt::tool_result first = kt::run_tool(w.args(s / "in.Z", plain), w.request);
        ASSERT_TRUE(is_ok(first)) << first.out << first.err;
        const std::string expected = kt::slurp(plain);

        for (const output_case& c : output_cases) {
            SCOPED_TRACE(c.name);
            // A new folder for each case, so nothing one run leaves behind can be mistaken for the
            // work of the next.
            scratch d;
            const std::optional<setup> made = c.make(d.path);
            if (!made) {
                std::printf("[ SKIPPED  ] %s into a %s: it cannot be made here (%s)\n", w.name, c.name,
                            std::strerror(errno));
                continue;
            }
            // These three must be taken before the run: a link could be swapped for a file by it,
            // and then its old kind and text could no longer be found out.
            const mode_t kind_before = kind_of(made->arg);
            const std::string link_before = link_text(made->arg);
            const std::vector<std::string> before = shape(d.path);
            // A FIFO's reader is there first, as a pipe's would be.
            int reader = -1;
            // With O_NONBLOCK the reading end opens at once although no writer is there yet;
            // without it this open would wait for a tool that has not been started.
            if (!made->lands.empty() && kind_of(made->lands) == S_IFIFO)
                reader = ::open(made->lands.c_str(), O_RDONLY | O_NONBLOCK);

            kt::tool_result r = kt::run_tool(w.args(s / "in.Z", made->arg), w.request);
            EXPECT_FALSE(kt::has_temporary(d.path));
            // Refusals in this table are reported on standard output, so standard error stays
            // empty for all three outcomes.
            EXPECT_EQ(r.err, "");
            switch (c.expect) {
                case outcome::replaced:
                    EXPECT_TRUE(is_ok(r)) << r.out;
                    EXPECT_EQ(kt::slurp(made->lands), expected);
                    // slurp above would also succeed through a link, so the kind is checked apart:
                    // the end of the chain must itself be a regular file.
                    EXPECT_EQ(kind_of(made->lands), static_cast<mode_t>(S_IFREG));
                    if (kind_before == S_IFLNK) {
                        EXPECT_EQ(kind_of(made->arg), static_cast<mode_t>(S_IFLNK)) << "the link stays a link";
                        EXPECT_EQ(link_text(made->arg), link_before);
                    }
                    EXPECT_FALSE(kt::has_temporary(d / "far")) << "a temporary file beside the link's target";
                    break;
                case outcome::streamed: {
                    EXPECT_TRUE(is_ok(r)) << r.out;
                    // kind_before belongs to the argument. When that is a link the node behind it
                    // is a FIFO, as in the one streamed case that uses a link; otherwise both
                    // paths are the same node.
                    EXPECT_EQ(kind_of(made->lands), kind_before == S_IFLNK ? static_cast<mode_t>(S_IFIFO) : kind_before)
                        << "the node stays what it was";
                    EXPECT_EQ(kind_of(made->arg), kind_before);
                    if (reader >= 0) {
                        // Small enough to sit whole in the pipe's buffer.
                        std::string got;
                        char buf[4096];
                        // The tool has finished, so its writing end is closed and read returns 0
                        // once the buffer is drained. An error ends the loop too, and the
                        // comparison then shows what is missing.
                        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
                            got.append(buf, static_cast<std::size_t>(n));
                        EXPECT_EQ(got, expected) << "the FIFO carries the whole file";
                    }
                    // The bytes passed through a FIFO or device are not part of shape, so even a
                    // successful write must leave it equal.
                    EXPECT_EQ(shape(d.path), before);
                    break;
                }
                case outcome::refused:
                    EXPECT_EQ(r.out, write_failed);
                    EXPECT_EQ(r.status, 1);
                    EXPECT_EQ(shape(d.path), before) << "nothing changed";
                    break;
            }
            if (reader >= 0) ::close(reader);
        }
    }
}

TEST(CliOutputPath, AnOutputLeadingToTheInputIsRefusedBeforeTheRequestIsRead) {
    scratch s;
    const std::string in = s / "in.Z";
    kt::spit(in, kt::slurp(std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z"));
    const std::string original = kt::slurp(in);
    // Together with the next line this gives chain to link to in.Z. The links are relative, so
    // they resolve inside the scratch folder.
    ASSERT_EQ(::symlink("in.Z", (s / "link").c_str()), 0);
    ASSERT_EQ(::symlink("link", (s / "chain").c_str()), 0);
    // A hard link is a second name for the same inode. Neither comparing path texts nor resolving
    // links can tell that it is the input; the identity of the file has to be compared.
    ASSERT_EQ(::link(in.c_str(), (s / "hard.Z").c_str()), 0);
    struct same {
        const char* name;
        std::string out;
        // Set just for the relative output path, which means the input only when the tool runs in
        // the scratch folder.
        std::string cwd;
    };
    const std::vector<same> cases = {
        {"same text", in, ""},
        {"other text for the same path", "./in.Z", s.path},
        {"link", s / "link", ""},
        {"chain of links", s / "chain", ""},
        {"hard link", s / "hard.Z", ""},
    };
    for (const model_writer& w : model_writers(s)) {
        for (const same& c : cases) {
            SCOPED_TRACE(std::string(w.name) + ", " + c.name);
            // The input given as a path of its own, so only the output differs.
            kt::tool_result r = kt::run_tool(w.args(in, c.out), w.request, c.cwd);
            // An empty standard output shows that no status object was written, so the run stopped
            // at the safety check and not at a failed write.
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, safety);
            EXPECT_EQ(r.status, 1);
            // Checked after each run because the cases share one input; damage done by one would
            // otherwise spoil those after it.
            EXPECT_EQ(kt::slurp(in), original);
            EXPECT_EQ(kind_of(s / "link"), static_cast<mode_t>(S_IFLNK));
        }
        // A copy of the input is another file: that is fine.
        kt::spit(s / "copy.Z", original);
        // The bytes equal the input's but the inode does not, so this must be accepted. The copy
        // is laid down again for each writer because the run replaces it.
        kt::tool_result r = kt::run_tool(w.args(in, s / "copy.Z"), w.request);
        EXPECT_TRUE(is_ok(r)) << w.name << ": " << r.out << r.err;
    }
}

// ---- folders of output ----

std::string model_b(const scratch& s) {
    // The fixed seed gives the same model on every call, so a failure can be repeated.
    std::mt19937 rng(14);
    kt::image_builder b;
    b.img = kt::random_texture_model(rng);
    const std::string path = s / "b.Z";
    kt::spit(path, b.container());
    return path;
}

// The folders each model's textures run makes, as references.
struct references {
    std::string a, b;  // model files
    std::vector<std::pair<std::string, std::string>> of_a, of_b;
};

// Both model files and the folders ref-a and ref-b stay in the caller's scratch folder; the tests
// copy ref-b as earlier output and then run model a over it.
references make_references(const scratch& s) {
    references r;
    r.a = s / "a.Z";
    kt::spit(r.a, kt::slurp(std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z"));
    r.b = model_b(s);
    EXPECT_EQ(kt::run_tool({"textures", r.a, s / "ref-a"}).status, 0);
    EXPECT_EQ(kt::run_tool({"textures", r.b, s / "ref-b"}).status, 0);
    r.of_a = contents(s / "ref-a");
    r.of_b = contents(s / "ref-b");
    // Were the two outputs equal, the tests could not tell a replaced folder from an untouched
    // one.
    EXPECT_NE(r.of_a, r.of_b);
    return r;
}

// The umask can take bits from the mode given to mkdir, so chmod sets it again in full. An
// existing folder is kept: files of the same name are written over and other names stay.
void copy_folder(const std::string& from, const std::string& to, mode_t mode) {
    ::mkdir(to.c_str(), mode);
    ::chmod(to.c_str(), mode);
    for (const auto& [name, bytes] : contents(from)) kt::spit(to + "/" + name, bytes);
}

TEST(CliTexturesFolder, FollowsLinksAndRefusesWhatIsNoFolder) {
    scratch s;
    const references ref = make_references(s);
    struct folder_case {
        const char* name;
        std::function<std::optional<setup>(const std::string& d)> make;
        std::string error;  // empty: written, and `lands` holds model a's output
    };
    const std::vector<folder_case> cases = {
        {"link to a folder of earlier output",
         [&](const std::string& d) -> std::optional<setup> {
             // Starting from model b's output means that a file of b's left behind makes the final
             // comparison with model a's listing fail.
             copy_folder(s / "ref-b", d + "/real", 0755);
             if (::symlink("real", (d + "/out").c_str()) != 0) return std::nullopt;
             return setup{d + "/out", d + "/real"};
         }, ""},
        {"link with a trailing slash",
         [&](const std::string& d) -> std::optional<setup> {
             copy_folder(s / "ref-b", d + "/real", 0755);
             // The slash appears both in the link text and in the argument: out/ leads to hop, and
             // hop to real/. With a slash at the end a path lookup goes on through the link, so
             // treating out/ as the link itself needs the slash removed first.
             if (::symlink("real/", (d + "/hop").c_str()) != 0 || ::symlink("hop", (d + "/out").c_str()) != 0)
                 return std::nullopt;
             return setup{d + "/out/", d + "/real"};
         }, ""},
        {"chain of links to a free name",
         [&](const std::string& d) -> std::optional<setup> {
             ::mkdir((d + "/far").c_str(), 0755);
             if (::symlink("far/new", (d + "/hop").c_str()) != 0 || ::symlink(("hop"), (d + "/out").c_str()) != 0)
                 return std::nullopt;
             return setup{d + "/out", d + "/far/new"};
         }, ""},
        {"the working folder as .",
         [&](const std::string& d) -> std::optional<setup> {
             copy_folder(s / "ref-b", d + "/here", 0755);
             // The dot is meaningful only from inside the folder, so the loop below starts the
             // tool with lands as its working folder for this argument.
             return setup{".", d + "/here"};
         }, ""},
        {"a file", [](const std::string& d) -> std::optional<setup> {
             kt::spit(d + "/out", std::string("x"));
             return setup{d + "/out", ""};
         }, "could not create output directory"},
        {"a link to a file", [](const std::string& d) -> std::optional<setup> {
             kt::spit(d + "/file", std::string("x"));
             if (::symlink("file", (d + "/out").c_str()) != 0) return std::nullopt;
             return setup{d + "/out", ""};
         }, "could not create output directory"},
        {"a FIFO", [](const std::string& d) -> std::optional<setup> {
             // Nobody reads from this FIFO, so a plain open for writing would hang; the tool has
             // to refuse it by its kind.
             if (::mkfifo((d + "/out").c_str(), 0600) != 0) return std::nullopt;
             return setup{d + "/out", ""};
         }, "could not create output directory"},
        {"a character device", [](const std::string& d) -> std::optional<setup> {
             if (!make_node(d + "/out", S_IFCHR, ::makedev(1, 3))) return std::nullopt;
             return setup{d + "/out", ""};
         }, "could not create output directory"},
        {"a socket", [](const std::string& d) -> std::optional<setup> {
             if (!make_socket(d + "/out")) return std::nullopt;
             return setup{d + "/out", ""};
         }, "could not create output directory"},
        {"links that loop", [](const std::string& d) -> std::optional<setup> {
             if (::symlink("b", (d + "/out").c_str()) != 0 || ::symlink("out", (d + "/b").c_str()) != 0)
                 return std::nullopt;
             return setup{d + "/out", ""};
         }, "could not create output directory"},
    };
    for (const folder_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch d;
        const std::optional<setup> made = c.make(d.path);
        if (!made) {
            std::printf("[ SKIPPED  ] textures into %s: it cannot be made here (%s)\n", c.name, std::strerror(errno));
            continue;
        }
        const std::vector<std::string> before = shape(d.path);
        const std::string cwd = made->arg == "." ? made->lands : "";
        kt::tool_result r = kt::run_tool({"textures", ref.a, made->arg}, "", cwd);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(kt::has_temporary(d.path));
        if (!c.error.empty()) {
            EXPECT_EQ(r.out, error_status(c.error));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(shape(d.path), before) << "nothing changed";
            continue;
        }
        EXPECT_TRUE(is_ok(r)) << r.out;
        EXPECT_EQ(contents(made->lands), ref.of_a) << "the folder holds model a's whole output, nothing of b's";
        // For the dot there is no name out in the scratch folder. The other cases that are written
        // all reach their folder through a link of that name.
        if (made->arg != ".") {
            EXPECT_EQ(kind_of(d / "out"), static_cast<mode_t>(S_IFLNK)) << "the link stays a link";
        }
        EXPECT_FALSE(kt::has_temporary(made->lands));
        // A temporary sibling would stand beside the real folder, not beside the link. For lands
        // d/far/new this looks in d/far, which the check on the scratch folder itself does not
        // name.
        const std::string parent = made->lands.substr(0, made->lands.rfind('/'));
        EXPECT_FALSE(kt::has_temporary(parent)) << "a sibling folder was left";
    }
}

// Several runs into one folder at once take turns: each says ok and the
// folder always holds one model's whole output.
TEST(CliTexturesFolder, RunsIntoOneFolderAtOnceTakeTurns) {
    scratch s;
    const references ref = make_references(s);
    const std::string out = s / "shared";
    // Sanitized builds run slower, so they get fewer rounds.
    const int rounds = kt::sanitized_build ? 10 : 40;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Rounds 0, 4, 8 lay down model a's output and rounds 2, 6, 10 model b's; odd rounds start
        // from what the runs before them left. The copy goes over the existing folder, so the runs
        // may start from a mixture and still must end with one whole output.
        if (round % 2 == 0) copy_folder(s / (round % 4 == 0 ? "ref-a" : "ref-b"), out, 0755);
        // Launched together; each run's status is collected afterwards.
        const std::vector<std::string> models = {ref.a, ref.b, ref.b, ref.a};
        std::vector<pid_t> pids;
        // Each run logs into a scratch folder of its own, which keeps the outputs apart and out of
        // the folder searched for temporaries. The vector holds them until the round ends, after
        // the logs have been read.
        std::vector<std::unique_ptr<scratch>> logs;
        for (const std::string& m : models) {
            logs.push_back(std::make_unique<scratch>());
            const std::string log = logs.back()->path;
            pid_t pid = ::fork();
            if (pid == 0) kt::exec_tool({"textures", m, out}, {}, log + "/out", log + "/err");
            pids.push_back(pid);
        }
        // The statuses are collected in launch order, whichever run ends first; by the end of this
        // loop all four have been waited for and the folder is at rest.
        for (std::size_t i = 0; i < pids.size(); ++i) {
            kt::tool_result r = kt::finish_tool(pids[i], logs[i]->path + "/out", logs[i]->path + "/err");
            EXPECT_TRUE(is_ok(r)) << r.out << r.err;
        }
        const auto now = contents(out);
        // Which run comes last is up to the scheduler, so either model's listing is right, but it
        // must be whole.
        EXPECT_TRUE(now == ref.of_a || now == ref.of_b) << "the folder mixes two runs' output";
        EXPECT_FALSE(kt::has_temporary(s.path));
    }
}

TEST(CliTexturesFolder, AFailedRunLeavesTheFolderAsItWasWithItsPermissions) {
    scratch s;
    const references ref = make_references(s);
    const std::string out = s / "out";
    // Mode 0750 differs from the usual 0755, so a new folder made with default permissions would
    // be noticed further down.
    copy_folder(s / "ref-b", out, 0750);
    const auto before = contents(out);
    // Room for every picture but not the page: it fails at the last file.
    kt::tool_options opt;
    // The limit is in bytes for a single file. The assertions below make sure that model a's
    // output fits the plan: index.html is larger than 2048 and each other file smaller.
    opt.file_size_limit = 2048;
    ASSERT_EQ(ref.of_a.front().first, "index.html");
    ASSERT_GT(ref.of_a.front().second.size(), 2048u) << "the page must not fit for this test";
    for (const auto& [name, bytes] : ref.of_a) ASSERT_TRUE(name == "index.html" || bytes.size() < 2048u) << name;
    kt::tool_result r = kt::run_tool({"textures", ref.a, out}, "", opt);
    EXPECT_EQ(r.out, error_status("could not write index.html"));
    EXPECT_EQ(r.status, 1);
    // The pictures could be written before the page failed, so equality with the old listing shows
    // that they did not go into the folder itself.
    EXPECT_EQ(contents(out), before);
    EXPECT_FALSE(kt::has_temporary(s.path));

    // A run that succeeds swaps the folder for a new one with its permissions.
    struct stat old_st {}, new_st {};
    // Taken while the old folder is still in place, as the next run puts another inode under the
    // same name.
    ASSERT_EQ(::stat(out.c_str(), &old_st), 0);
    r = kt::run_tool({"textures", ref.a, out});
    ASSERT_TRUE(is_ok(r)) << r.out;
    ASSERT_EQ(::stat(out.c_str(), &new_st), 0);
    EXPECT_EQ(contents(out), ref.of_a);
    // The mask drops the file kind bits and keeps the permissions along with the set-id and sticky
    // bits.
    EXPECT_EQ(new_st.st_mode & 07777, 0750u);
    EXPECT_EQ(new_st.st_uid, old_st.st_uid);
    EXPECT_EQ(new_st.st_gid, old_st.st_gid);
    // Old and new folder exist side by side while they are swapped, so their inode numbers must
    // differ; an equal number means the files were written into the old folder.
    EXPECT_NE(new_st.st_ino, old_st.st_ino) << "the folder was written in place, not swapped";
    EXPECT_FALSE(kt::has_temporary(s.path));
}

// Where no exchange can be made, or no sibling folder, the files are
// replaced one by one in the folder itself; a failing sync of the folder fails the run either way.
TEST(CliTexturesFolder, WithoutAnExchangeAndWhenTheFolderSyncFails) {
    scratch s;
    const references ref = make_references(s);
    struct fallback_case {
        const char* name;
        // Settings handed to kt::shim_env to make chosen system calls fail in the tool; an empty
        // list runs the tool without them.
        std::vector<std::string> shim;
        // The tool is started inside the output folder and given a dot as its path.
        bool in_working_folder;
        std::string error;  // empty: written
        bool folder_kept;   // a failure left the folder as it was
    };
    // The folder is expected back as it was just for a failed sync where an exchange is possible.
    // In the other two failures the files have already been replaced one by one, so the contents
    // are not compared and false means no promise.
    const std::vector<fallback_case> cases = {
        {"no exchange", {"KESTRELMOD_SHIM_NO_EXCHANGE=1"}, false, "", false},
        {"the working folder", {}, true, "", false},
        {"no sibling folder allowed", {"KESTRELMOD_SHIM_NO_TEMP_FOLDER=1"}, false, "", false},
        {"sync fails", {"KESTRELMOD_SHIM_FAIL_FSYNC=dir"}, false, "could not write index.html", true},
        {"sync fails without an exchange", {"KESTRELMOD_SHIM_NO_EXCHANGE=1", "KESTRELMOD_SHIM_FAIL_FSYNC=dir"}, false,
         "could not write index.html", false},
        {"sync fails in the working folder", {"KESTRELMOD_SHIM_FAIL_FSYNC=dir"}, true, "could not write index.html",
         false},
    };
    for (const fallback_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch d;
        const std::string out = d / "out";
        copy_folder(s / "ref-b", out, 0755);
        struct stat before_st {};
        ASSERT_EQ(::stat(out.c_str(), &before_st), 0);
        const auto before = contents(out);
        kt::tool_options opt;
        if (!c.shim.empty()) opt.env = kt::shim_env(c.shim);
        if (c.in_working_folder) opt.cwd = out;
        kt::tool_result r = kt::run_tool({"textures", ref.a, c.in_working_folder ? "." : out}, "", opt);
        EXPECT_FALSE(kt::has_temporary(d.path));
        EXPECT_FALSE(kt::has_temporary(out));
        if (!c.error.empty()) {
            EXPECT_EQ(r.out, error_status(c.error));
            EXPECT_EQ(r.status, 1);
            if (c.folder_kept) {
                // Only this combination can go back to the old folder as a whole, so only here is
                // model b's listing required again.
                EXPECT_EQ(contents(out), before);
            }
            continue;
        }
        EXPECT_TRUE(is_ok(r)) << r.out << r.err;
        // Replacing by name alone would leave files of b's that model a does not have, so equality
        // also shows that those were removed.
        EXPECT_EQ(contents(out), ref.of_a) << "the earlier model's pictures are gone";
        struct stat after_st {};
        ASSERT_EQ(::stat(out.c_str(), &after_st), 0);
        // The opposite of the swap test above, where the inode must change. Here an unchanged
        // number proves that the case really went the way without an exchange.
        EXPECT_EQ(after_st.st_ino, before_st.st_ino) << "replaced file by file, the folder itself stays";
    }
}

// ---- the saved file itself ----

// The file the tool saves is the container of exactly the image the writer
// made: the declared size is the image's length, the stream inflates to
// that image and ends the file, with nothing after it.
TEST(CliSavedFile, HoldsExactlyTheImageBytes) {
    scratch s;
    const std::string in = s / "in.Z";
    kt::spit(in, kt::slurp(std::string(KESTRELMOD_SOURCE_DIR) + "/examples/head.Z"));
    kt::tool_result r = kt::run_tool({"edit", in, s / "out.Z"}, toggle_request);
    ASSERT_TRUE(is_ok(r)) << r.out;
    const std::string saved = kt::slurp(s / "out.Z");

    // The image the writer makes for the same edit, in this process.
    kestrelmod::load_result loaded = kestrelmod::load_file(in);
    // The edit starts from the same input file and request as the tool's run, so both must arrive
    // at the same image.
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(kestrelmod::apply_edit(*loaded->model, toggle_request));
    kestrelmod::result<kestrelmod::saved> bytes = kestrelmod::save_bytes(*loaded->model);
    ASSERT_TRUE(bytes);
    km::fault why;
    // Unwrapping the bytes saved in process gives the reference image and its length, against
    // which the tool's file is then checked with zlib directly.
    std::optional<km::unwrapped_image> image = km::unwrap_container(bytes->bytes, why);
    ASSERT_TRUE(image);

    const std::vector<std::uint8_t> file(saved.begin(), saved.end());
    // Guards the header reads below and keeps the subtraction that gives avail_in from wrapping
    // round on a short file.
    ASSERT_GE(file.size(), km::container_header_size);
    EXPECT_EQ(km::be_u16(file, km::container_field::magic), km::container_magic);
    EXPECT_EQ(km::be_u24(file, km::container_field::declared_size), image->length);
    // The 64 spare bytes let a stream that is slightly too long run past the image and show up as
    // a wrong count, instead of being stopped exactly at the end of the buffer.
    std::vector<std::uint8_t> inflated(image->length + 64);
    z_stream zs{};
    // Negative window bits ask zlib for a raw deflate stream, with no zlib header or checksum; 15
    // is the largest window.
    ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
    zs.next_in = const_cast<Bytef*>(file.data() + km::container_header_size);
    zs.avail_in = static_cast<uInt>(file.size() - km::container_header_size);
    zs.next_out = inflated.data();
    zs.avail_out = static_cast<uInt>(inflated.size());
    // All input and enough room are given at once, so one call must reach the end of the stream. A
    // cut or overlong stream gives a code other than Z_STREAM_END.
    const int rc = inflate(&zs, Z_FINISH);
    const std::size_t produced = zs.total_out, left = zs.avail_in;
    inflateEnd(&zs);
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(left, 0u) << "bytes after the end of the stream";
    ASSERT_EQ(produced, image->length);
    // The assertion above makes both ranges valid: just the first length bytes of the image count,
    // and as many were inflated.
    EXPECT_TRUE(std::equal(image->image->begin(), image->image->begin() + image->length, inflated.begin()));
}

}  // namespace

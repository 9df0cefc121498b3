// Hostile files and requests, run through the executable as a user would:
// each must end with its message or report, exit 0 or 1, and leave any
// existing output file intact when it fails.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "builder.hpp"
#include "cli_helpers.hpp"
#include "folder/json_tree.hpp"

namespace {

using kt::image_builder;

using kt::entries;

// Runs its action when the scope ends, however it ends.
struct undo {
    std::function<void()> action;
    explicit undo(std::function<void()> f) : action(std::move(f)) {}
    // A copy would run the action a second time, for instance unmounting twice, so copying is
    // ruled out; that also leaves the type without a move.
    undo(const undo&) = delete;
    undo& operator=(const undo&) = delete;
    ~undo() { action(); }
};

std::string container_string(const image_builder& b) {
    auto c = b.container();
    return std::string(c.begin(), c.end());
}

// A model whose written file is large and incompressible: one DL root with
// an embedded 16 KiB texture of noise.
image_builder noisy_model() {
    image_builder b;
    std::uint32_t root = b.node(km::type_dl);
    std::uint32_t ro = b.dl({});
    b.set_rodata(root, ro);
    // The order of the blocks up to here fixes where the texture lands. set_ptr_request below
    // spells out that address, so anything added before the noise means changing the request as
    // well.
    b.align(8);
    // Exactly the 64 x 64 texture at 32 bits per texel given below: 64 * 64 * 4 = 16384.
    std::vector<std::uint8_t> noise(16384);
    std::uint32_t x = 12345;
    for (auto& v : noise) {
        // A linear congruential generator with a fixed seed, so each run gets the same bytes. The
        // top byte is used because the low bits of such a generator repeat after short periods and
        // would compress.
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    std::uint32_t tex = b.bytes(noise);
    b.texconfigs({{kt::addr(tex), 64, 64, 0, 0, 32, {}}});
    b.root(root);
    return b;
}

// A tree: root with a chain of `n` nodes linked by `link`.
image_builder chain(int n, kt::link_field link) {
    // `n` must be at least 1, as the first node becomes the root.
    image_builder b;
    std::vector<std::uint32_t> nodes;
    for (int i = 0; i < n; ++i) nodes.push_back(b.node(km::type_position));
    for (int i = 0; i + 1 < n; ++i) {
        if (link == kt::child_link)
            b.add_child(nodes[i], nodes[i + 1]);
        else {
            // Siblings are joined to the root itself rather than placed beneath it: they get next
            // and previous links, and no parent is set.
            b.link(nodes[i], kt::next_link, nodes[i + 1]);
            b.link(nodes[i + 1], kt::prev_link, nodes[i]);
        }
    }
    b.root(nodes[0]);
    return b;
}

// The texture's own address (its data at 0x50): the written file keeps the 16 KiB of noise.
const std::string set_ptr_request =
    "{\"ops\": [{\"op\": \"set_texconfig_ptr\", \"texconfig_index\": 0, \"ptr_raw\": 83886160}]}";

// One run of the tool and what it must give. The model is held as a function, so it is built when
// its case runs and not while the table is made.
struct hostile_case {
    const char* what;
    std::function<std::string()> file;  // the model file's bytes
    std::string command;
    // Left empty for inspect and validate, which take no request.
    std::string request;
    int status;
    std::string err;         // exact standard error
    // Only a prefix is compared, since a full report depends on the model; an empty string here
    // accepts any output.
    std::string out_starts;  // standard output starts with this
};

std::string add_toggle(int child) {
    return "{\"ops\": [{\"op\": \"add_toggle\", \"part_name\": \"HAT\", \"child_node_id\": " + std::to_string(child) + "}]}";
}

std::vector<hostile_case> cases() {
    // Both prefixes rely on the test's fixed setup: the model is always in.Z, named relative to
    // the working directory, so no scratch path shows up in the report.
    const std::string ok_report = "{\n  \"file\": \"in.Z\",\n";
    const std::string ok_edit = "{\"status\": \"ok\", \"output_file\": ";
    std::vector<hostile_case> v;
    // Adds one model three times, once per command. Inspect and validate must exit 0 even when
    // `err` holds a message, because a damaged model still gets its report; only the edit has a
    // status of its own. The same error text is expected from all three.
    auto every = [&](const char* what, std::function<std::string()> file, int edit_status, std::string err,
                     std::string edit_out, std::string request = add_toggle(1)) {
        v.push_back({what, file, "inspect", "", 0, err, ok_report});
        v.push_back({what, file, "validate", "", 0, err, ok_report});
        v.push_back({what, file, "edit", request, edit_status, err, edit_out});
    };

    every("child cycle through the root", [] {
        image_builder b;
        std::uint32_t r = b.node(km::type_position), a = b.node(km::type_position);
        b.add_child(r, a);
        // Replaces a's child link with the root, so going down from the root leads back to it.
        b.link(a, kt::child_link, r);
        b.root(r);
        return container_string(b);
    }, 0, "", ok_edit);
    every("sibling loop and shared subtree", [] {
        image_builder b;
        std::uint32_t r = b.node(km::type_position), a = b.node(km::type_position), c = b.node(km::type_position),
                      d = b.node(km::type_headspot);
        b.add_child(r, a);
        b.add_child(r, c);
        b.link(c, kt::next_link, a);  // a, c, a, ...
        // d hangs under both a and c, names itself as its parent and the root as its previous
        // sibling, so its upward and backward links contradict the way it was reached.
        b.link(a, kt::child_link, d);
        b.link(c, kt::child_link, d);
        b.link(d, kt::parent_link, d);
        b.link(d, kt::prev_link, r);
        b.root(r);
        return container_string(b);
    }, 0, "", ok_edit);
    every("toggle and distance targets in a loop", [] {
        image_builder b;
        std::uint32_t r = b.node(km::type_toggle), a = b.node(km::type_distance);
        b.add_child(r, a);
        // Each target leads to the other node: the toggle points at a, and a's distance data
        // points back at r.
        b.set_rodata(r, b.toggle(a, 1));
        b.set_rodata(a, b.distance(1, 2, r, 2));
        b.root(r);
        return container_string(b);
    }, 0, "", ok_edit);
    // 300 nodes pass the limit of 256. The reader says so and still reports, while the edit fails
    // because there is no place for the toggle's node.
    every("300 siblings", [] { return container_string(chain(300, kt::next_link)); }, 1,
          "error: too many nodes (max 256)\n", "{\"status\": \"error\", \"error\": \"op 0 failed: add_toggle: too many nodes\"}\n");
    every("300 deep", [] { return container_string(chain(300, kt::child_link)); }, 1,
          "error: too many nodes (max 256)\n", "{\"status\": \"error\", \"error\": \"op 0 failed: add_toggle: too many nodes\"}\n");
    // 255 nodes and the new toggle make exactly 256, the most allowed. Ids start at 0, so 254 is
    // the last and deepest node.
    every("255 deep, one toggle more", [] { return container_string(chain(255, kt::child_link)); }, 0, "", ok_edit,
          add_toggle(254));
    every("every address past the end", [] {
        image_builder b;
        std::uint32_t r = b.node(km::type_dl), a = b.node(km::type_toggle), c = b.node(77);
        b.add_child(r, a);
        b.add_child(r, c);
        // The top byte 0x05 marks an address in the image and the rest is the offset, hence
        // 0xfffff0 in the expected message. The one message is about a node; the rodata and header
        // addresses beyond the end are passed over without a word.
        const std::uint32_t far = 0x05FFFFF0;
        b.set_u32(r + kt::rodata_link, kt::addr(b.size() + 8));  // DL rodata wholly past the end
        b.set_u32(a + kt::rodata_link, far);
        b.set_u32(c + kt::rodata_link, far);
        b.set_u32(c + kt::child_link, far);
        b.set_u32(8, far);
        b.set_u16(12, 5);
        b.set_u32(24, far);
        b.set_u16(22, 3);
        b.root(r);
        return container_string(b);
    }, 0, "error: node at 0xfffff0 extends past EOF\n", ok_edit);
    every("lists, vertices and texture data at the very end", [] {
        image_builder b;
        std::uint32_t r = b.node(km::type_dl);
        std::uint32_t ro = b.dl({});
        b.set_rodata(r, ro);
        std::uint32_t tc = b.texconfigs({{0, 8, 8, 0, 0, 16, {}}});
        // Taken after the last block is added. The calls below overwrite fields in place, so this
        // stays the end of the image and the addresses made from it point at nothing, or at the
        // last four bytes.
        std::uint32_t end = b.size();
        b.set_u32(tc, kt::addr(end));
        b.set_u32(ro, kt::addr(end));
        b.set_u32(ro + 4, kt::addr(end - 4));
        b.set_u32(ro + 8, kt::addr(end));
        b.set_u32(ro + 12, kt::addr(end));
        // The largest signed 16-bit value here and the largest unsigned one below, next to
        // addresses with no data behind them.
        b.set_u16(ro + 16, 0x7FFF);
        b.set_u16(ro + 22, 0xFFFF);
        b.root(r);
        return container_string(b);
    }, 0, "", ok_edit, add_toggle(0));

    auto header_only = [] { return image_builder().img; };
    auto with_header = [](std::vector<std::uint8_t> c, std::uint32_t declared) {
        // Bytes 2 to 4 of a container hold the declared image size, high byte first, after the two
        // magic bytes; the stream starts at byte 5. Only the declaration changes, so 0xFFFFFF
        // claims 16777215 bytes for an image that is just a header.
        c[2] = static_cast<std::uint8_t>(declared >> 16);
        c[3] = static_cast<std::uint8_t>(declared >> 8);
        c[4] = static_cast<std::uint8_t>(declared);
        return std::string(c.begin(), c.end());
    };
    v.push_back({"declared size 0, small image", [&] { return with_header(*km::tarn_compress(header_only()), 0); },
                 "validate", "", 0, "", ok_report});
    v.push_back({"declared size 16777215", [&] { return with_header(*km::tarn_compress(header_only()), 0xFFFFFF); },
                 "validate", "", 0, "", ok_report});
    v.push_back({"declared size 0, image over 4096 bytes", [&] {
                     image_builder b;
                     // 5000 bytes of zeros put the image past 4096 on their own. Declared as 0, it
                     // fails to decompress, whereas the small image with the same declaration is
                     // accepted.
                     b.zeros(5000);
                     return with_header(b.container(), 0);
                 }, "inspect", "", 1, "error: decompression failed\n", ""});
    v.push_back({"truncated stream", [] {
                     std::string c = container_string(noisy_model());
                     // Half of a file that is nearly all noise, so the stream breaks off in the
                     // middle of the texture data.
                     return c.substr(0, c.size() / 2);
                 }, "inspect", "", 1, "error: decompression failed\n", ""});
    // What follows the end of the deflate stream is ignored, so the report is the usual one and no
    // error is printed.
    v.push_back({"trailing bytes", [] { return container_string(noisy_model()) + "trailing"; }, "validate", "", 0, "",
                 ok_report});
    // The message shows the first two bytes as one number: 'P' is 0x50 and 'K' is 0x4B.
    v.push_back({"wrong magic", [] { return std::string("PK\x03\x04 not a model"); }, "inspect", "", 1,
                 "error: not a KX compressed file (magic=0x504b)\nerror: decompression failed\n", ""});

    auto small = [] { return container_string(noisy_model()); };
    auto padded = [](std::size_t total) {
        std::string r = "{\"ops\": [{\"op\": \"set_texconfig_ptr\", \"texconfig_index\": 0, \"ptr_raw\": 1}]}";
        // Spaces after the closing brace are plain JSON whitespace, so the two requests below
        // differ in length only. `total` must not be less than the text, or resize would cut it.
        r.resize(total, ' ');
        return r;
    };
    // The limit from both sides: 65535 bytes are still taken, one more is refused before any op is
    // carried out.
    v.push_back({"request of 65535 bytes", small, "edit", padded(65535), 0, "", ok_edit});
    v.push_back({"request of 65536 bytes", small, "edit", padded(65536), 1, "",
                 "{\"status\": \"error\", \"error\": \"edit request too large (max 65535 bytes)\"}\n"});
    auto ops = [](int n) {
        std::string r = "{\"ops\": [";
        // Each op ends in a comma, the last one too, so the 64-op case also relies on the parser
        // accepting a comma before the closing bracket.
        for (int i = 0; i < n; ++i) r += "{\"op\": \"set_texconfig_ptr\", \"texconfig_index\": 0, \"ptr_raw\": 7},";
        return r + "]}";
    };
    v.push_back({"64 ops", small, "edit", ops(64), 0, "", ok_edit});
    v.push_back({"65 ops", small, "edit", ops(65), 1, "",
                 "{\"status\": \"error\", \"error\": \"too many ops (max 64)\"}\n"});
    // A number written as a string is refused, not read as 0 (the root).
    v.push_back({"child node id as a string", small, "edit",
                 "{\"ops\": [{\"op\": \"add_toggle\", \"part_name\": \"HAT\", \"child_node_id\": \"0\"}]}", 1, "",
                 "{\"status\": \"error\", \"error\": \"op 0: child_node_id is not a 32-bit integer\"}\n"});
    // The value is a whole number, 33562624, and would fit in 32 bits. It is refused for the way
    // it is written, with a point and an exponent.
    v.push_back({"texture id with a fraction", small, "edit",
                 "{\"ops\": [{\"op\": \"set_texconfig_ptr\", \"texconfig_index\": 0, \"texture_id\": 3.3562624e7}]}", 1,
                 "", "{\"status\": \"error\", \"error\": \"op 0: texture_id is not a 32-bit integer\"}\n"});
    // The name comes back shortened to its limit and escaped: the two backslashes return as four
    // and the raw tab as \t, which keeps the error report valid JSON.
    v.push_back({"part name past its limit, with bytes that need escaping", small, "edit",
                 "{\"ops\": [{\"op\": \"add_toggle\", \"child_node_id\": 0, \"part_name\": \"H\\\\\tAT_____________________________\"}]}",
                 1, "",
                 "{\"status\": \"error\", \"error\": \"op 0 failed: add_toggle: unknown part name 'H\\\\\\\\\\tAT_________________________'\"}\n"});
    return v;
}

TEST(Hostile, FilesAndRequestsEndWithTheirMessages) {
    for (const hostile_case& c : cases()) {
        // A fresh directory for each case, so that the listing at the end shows only what this run
        // left behind.
        kt::scratch space;
    const std::string& dir = space.path;
        kt::spit(dir + "/in.Z", c.file());
        std::vector<std::string> args = {c.command, "in.Z"};
        // Edit is the only command that takes an output path.
        if (c.command == "edit") args.push_back("out.Z");
        kt::tool_options opt;
        opt.cwd = dir;
        auto r = kt::run_tool(args, c.request, opt);
        SCOPED_TRACE(std::string(c.what) + " / " + c.command);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // Output shorter than the prefix gives a shorter substring and so fails the comparison
        // instead of throwing.
        EXPECT_EQ(r.out.substr(0, c.out_starts.size()), c.out_starts);
        if (c.status == 0 && c.command == "edit") {
            // The written file reads back without node errors.
            auto back = kt::run_tool({"validate", "out.Z"}, "", opt);
            EXPECT_EQ(back.status, 0);
            EXPECT_EQ(back.err, "");
        } else {
            // Inspect, validate and a failed edit must leave nothing beside the input, neither an
            // output file nor a temporary one.
            EXPECT_EQ(entries(dir), std::vector<std::string>{"in.Z"});
        }
    }
}

// What was at the output path before a failed write is still there, whole,
// and no temporary file is left beside it.
void expect_failed_write(const std::string& input, const std::string& out_dir, const kt::tool_options& opt) {
    const std::string previous = "previous contents";
    const std::string out = out_dir + "/out.Z";
    kt::spit(out, previous);
    // Listed after the old file is in place, so the listing includes out.Z and any later
    // difference comes from the tool.
    auto before = entries(out_dir);
    auto r = kt::run_tool({"edit", input, out}, set_ptr_request, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"status\": \"error\", \"error\": \"could not write output file\"}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kt::slurp(out), previous);
    EXPECT_EQ(entries(out_dir), before);
}

TEST(Hostile, FailedWritesKeepThePreviousFile) {
    kt::scratch space;
    const std::string& dir = space.path;
    kt::spit(dir + "/in.Z", container_string(noisy_model()));
    kt::tool_options opt;
    opt.cwd = dir;

    {
        SCOPED_TRACE("missing directory");
        // The tool is not expected to create missing directories for its output.
        auto r = kt::run_tool({"edit", "in.Z", "no/such/dir/out.Z"}, set_ptr_request, opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "{\"status\": \"error\", \"error\": \"could not write output file\"}\n");
    }
    {
        SCOPED_TRACE("file size limit below the output size");
        kt::tool_options limited = opt;
        // The 16 KiB of noise hardly shrink, so the output passes 4096 bytes and the write breaks
        // off partway. The limit belongs to the tool's options; the test's own files are not
        // written through them.
        limited.file_size_limit = 4096;
        std::string sub = dir + "/limited";
        ::mkdir(sub.c_str(), 0755);
        expect_failed_write(dir + "/in.Z", sub, limited);
    }
}

TEST(Hostile, ReadOnlyDirectory) {
    kt::scratch space;
    const std::string& dir = space.path;
    kt::spit(dir + "/in.Z", container_string(noisy_model()));
    std::string ro = dir + "/ro";
    ::mkdir(ro.c_str(), 0755);
    // Has to be written before the directory is closed to writing below.
    kt::spit(ro + "/out.Z", std::string("previous contents"));
    // Undone before the scratch space is removed, also when a check fails.
    undo restore{[&] {
        ::umount(ro.c_str());
        ::chmod(ro.c_str(), 0755);
    }};
    // Two mount calls are needed because Linux ignores the read-only flag on the first bind; it
    // takes effect only with the remount.
    if (::geteuid() == 0) {
        // Permission bits do not stop root; a read-only bind mount does.
        bool mounted = ::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                       ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        // Also reached when the bind worked and the remount did not. Skipping returns from the
        // test, so `restore` still runs and takes the bind mount away.
        if (!mounted) GTEST_SKIP() << "running as root without the right to mount a read-only directory";
    } else {
        ::chmod(ro.c_str(), 0555);
    }
    kt::tool_options opt;
    opt.cwd = dir;
    auto r = kt::run_tool({"edit", "in.Z", "ro/out.Z"}, set_ptr_request, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"status\": \"error\", \"error\": \"could not write output file\"}\n");
    // Reading is still allowed in both setups, so the old contents can be checked while the
    // directory is closed to writing.
    EXPECT_EQ(kt::slurp(ro + "/out.Z"), "previous contents");
    EXPECT_EQ(entries(ro), std::vector<std::string>{"out.Z"});
}

TEST(Hostile, FullFileSystem) {
    kt::scratch space;
    const std::string& dir = space.path;
    std::string fs = dir + "/small";
    ::mkdir(fs.c_str(), 0755);
    // 8 KiB hold the short previous file but not the output with its 16 KiB of noise, so space
    // runs out during the write.
    if (::mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=8k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    // Made only once the mount has worked, and declared after `space`, so the file system is
    // unmounted before the scratch directory around it is removed.
    undo unmount{[&] { ::umount(fs.c_str()); }};
    // The input stays outside the small file system, where it would not fit.
    kt::spit(dir + "/in.Z", container_string(noisy_model()));
    expect_failed_write(dir + "/in.Z", fs, kt::tool_options{});
}

}  // namespace

namespace {

constexpr bool sanitized = kt::sanitized_build;

// 250 DL nodes whose two lists all start at one 16 MiB run of commands with
// no end command: a small file that must stay cheap to read, report and edit.
TEST(Hostile, ManyListsOverOneHugeRunStayCheap) {
    image_builder b;
    std::vector<std::uint32_t> nodes;
    // 250 nodes stay under the limit of 256 even with the toggle added, so the edit below fails
    // for its size and not for the node count.
    for (int i = 0; i < 250; ++i) nodes.push_back(b.node(km::type_dl));
    for (int i = 1; i < 250; ++i) b.add_child(nodes[0], nodes[static_cast<std::size_t>(i)]);
    std::vector<std::uint32_t> ro;
    for (int i = 0; i < 250; ++i) ro.push_back(b.dl({}));
    b.align(8);
    // Taken before the list is added, so it is the offset of the first command, which all 500 list
    // pointers share.
    const std::uint32_t run = b.size();
    b.display_list({kt::texture_id(0x123), kt::vertex(kt::addr(run))});
    // Fills the image with zeros up to 7 bytes below the largest length allowed, so it can still
    // be read and any real growth is too much.
    b.zeros(km::max_image_length - 7 - b.size());
    for (int i = 0; i < 250; ++i) {
        // The first two words of the rodata are the node's two list addresses, and both get the
        // same run.
        b.set_u32(ro[static_cast<std::size_t>(i)], kt::addr(run));
        b.set_u32(ro[static_cast<std::size_t>(i)] + 4, kt::addr(run));
        b.set_rodata(nodes[static_cast<std::size_t>(i)], ro[static_cast<std::size_t>(i)]);
    }
    b.root(nodes[0]);
    kt::scratch space;
    const std::string& dir = space.path;
    kt::spit(dir + "/in.Z", b.container());
    // Makes sure the premise holds: nearly the whole image is zeros, so the file on disk stays
    // tiny.
    ASSERT_LT(kt::slurp(dir + "/in.Z").size(), 64u * 1024);

    kt::tool_options opt;
    opt.cwd = dir;
    auto inspect = kt::run_tool({"inspect", "in.Z"}, "", opt);
    auto validate = kt::run_tool({"validate", "in.Z"}, "", opt);
    auto edit = kt::run_tool({"edit", "in.Z", "out.Z"}, add_toggle(1), opt);
    // 0x123 is 291. The id must be listed once, although 500 lists run through the command that
    // names it.
    EXPECT_EQ(inspect.status, 0);
    EXPECT_NE(inspect.out.find("  \"gdl_texture_ids\": [\n    { \"id\": 291, \"hex\": \"0x0123\" }\n  ],\n"),
              std::string::npos);
    EXPECT_EQ(validate.status, 0);
    // The written image would hold the shared run again for each list, far beyond the maximum, so
    // the edit has to stop with an error.
    EXPECT_EQ(edit.status, 1);
    EXPECT_EQ(edit.out, "{\"status\": \"error\", \"error\": \"model image too large\"}\n");
    // The status and output checks have all run by now; only the memory bound is left out.
    if (sanitized) GTEST_SKIP() << "peak memory is not meaningful under the address sanitizer";
    // 64 MiB is about four times the image. A copy of the run for each list would need 500 times
    // 16 MiB, close to 8 GB.
    for (const auto* r : {&inspect, &validate, &edit}) EXPECT_LT(r->max_rss_kb, 64 * 1024);
}

// A folder whose model.json holds hex as long as a value may be, or hex of
// two blocks that together pass what one image holds: refused as too large,
// at a cost of little more than the text itself (no buffer grows to twice
// the length of a string). Heavy: each text is over 32 MiB.
TEST(HostileFolder, LongHexCostsLittleMoreThanItsText) {
    kt::scratch space;
    const std::string& dir = space.path;
    kt::tool_options opt;
    opt.cwd = dir;
    // Starts from a valid folder, so the long hex put in below is the only thing wrong with it.
    // Without the folder nothing after this makes sense, hence the assert.
    ASSERT_EQ(kt::run_tool({"unpack", KESTRELMOD_SOURCE_DIR "/examples/head.Z", "F"}, "", opt).status, 0);
    const std::string json = kt::slurp(dir + "/F/model.json");
    const std::string rodata_key = "\"raw_rodata\": \"";
    // The span from here to the next quote is the hex of the first raw_rodata value, without its
    // quotes.
    const std::size_t rodata_at = json.find(rodata_key) + rodata_key.size();
    const std::size_t rodata_end = json.find('"', rodata_at);
    // The texts are written in pieces: the tool's peak counts the pages
    // of this process, which forks it.
    const auto put = [](std::ofstream& out, std::size_t n, char c) {
        const std::string piece(std::size_t{1} << 16, c);
        // Stops with between 1 and 65536 characters left, which the line below writes. For n =
        // 131072 that is one piece here and one there.
        for (; n > piece.size(); n -= piece.size()) out << piece;
        out << piece.substr(0, n);
    };
    // Two digits make a byte. If the limit were 100 bytes, this would be 102 digits, or 51 bytes:
    // one such block fits, two make 102 and do not.
    const std::size_t half = 2 * (km::max_json_hex_bytes / 2 + 1);  // hex of just over half an image
    const struct {
        const char* what;
        std::size_t rodata;    // hex digits in place of the first node's; 0: they stay
        std::size_t pictures;  // the first pictures, each replaced by `half` hex digits
    } cases[] = {
        {"one string longer than any value", km::max_json_token, 0},
        {"two textures' hex passing an image together", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Each case writes the file anew from the untouched `json`, so the first case's change
            // does not carry over into the second.
            std::ofstream out(dir + "/F/model.json", std::ios::binary | std::ios::trunc);
            out << json.substr(0, rodata_at);
            // The position in `json` of the next character to copy. When the rodata stays, its own
            // digits go out with the next stretch of text.
            std::size_t from = rodata_at;
            if (c.rodata) {
                put(out, c.rodata, '0');
                // Resumes at the closing quote, which ends the new string.
                from = rodata_end;
            }
            for (std::size_t k = 0; k < c.pictures; ++k) {
                // Swaps the reference to a picture file for texture data inside the JSON, key
                // included. The search goes on from the last replacement, so the pictures have to
                // appear in the order of their numbers.
                const std::string png = "\"png\": \"texture-0" + std::to_string(k) + ".png\"";
                const std::size_t at = json.find(png, from);
                ASSERT_NE(at, std::string::npos) << png;
                out << json.substr(from, at - from) << "\"texdata\": \"";
                put(out, half, 'a');
                out << '"';
                from = at + png.size();
            }
            out << json.substr(from);
            ASSERT_TRUE(out.good());
        }
        // The stream was closed at the end of the block above, so everything is on disk before the
        // size is read and the tool starts.
        const auto size = static_cast<long>(std::filesystem::file_size(dir + "/F/model.json"));
        const kt::tool_result r = kt::run_tool({"pack", "F", "out.Z"}, "", opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "{\"status\": \"error\", \"error\": \"model image too large\"}\n");
        // The refusal has to come before any output file is made.
        EXPECT_FALSE(std::filesystem::exists(dir + "/out.Z"));
        // Goes on to the next case instead of skipping the test, so the status and message are
        // still checked for both.
        if (sanitized) continue;  // peak memory means nothing under the address sanitizer
        // Both sides are in KiB, with 24 MiB allowed on top of the text. For a text of 32 MiB the
        // bound is 56 MiB, less than a single buffer grown to twice the string would take.
        EXPECT_LT(r.max_rss_kb, (size >> 10) + 24 * 1024) << size;
    }
}

}  // namespace

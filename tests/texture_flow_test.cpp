// The textures folder flow, its status report and page, the round trip
// through PNG files for every layout, and the page seen in a real browser.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "builder.hpp"
#include "cli_helpers.hpp"
#include "png_fixture.hpp"
#include "read_helpers.hpp"
#include "texture_models.hpp"
#include "report/textures_report.hpp"
#include "texture/listing.hpp"
#include "texture/png_io.hpp"
#include "texture/set_texture.hpp"
#include "texture/texels.hpp"
#include "writer/writer.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes file_bytes(const std::string& path) {
    std::string s = kt::slurp(path);
    return bytes(s.begin(), s.end());
}

// The container an edit that changes nothing would write.
bytes written_file(km::model& m) {
    // Comparing two results of this function compares models after the same writer and the same
    // compression, so a difference points at the model data and not at how a file was packed.
    km::image_buffer image;
    // EXPECT is used because ASSERT macros return without a value and so don't compile in a
    // function that returns bytes.
    EXPECT_TRUE(km::serialize_model(m, image));
    // The span stops at image.length, since the buffer's own size need not be the size of the
    // image in it.
    auto c = km::tarn_compress(std::span<const std::uint8_t>(image.data.data(), image.length));
    return c ? *c : bytes{};
}

// Each generated model has its pictures written out, then each PNG is put back on its own into a
// fresh copy of the model. The saved file must match that of a copy nobody edited, so any loss in
// decoding, PNG storage or encoding shows up as a byte difference.
TEST(TextureRoundTrip, PicturesWrittenAndPutBackGiveTheUnchangedFile) {
    // A fixed seed makes every run draw the same six models, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("model " + std::to_string(round));
        const bytes img = kt::random_texture_model(rng);
        auto shown = kt::read_image(img);
        ASSERT_TRUE(shown.ok);
        kt::scratch_folder dir;
        km::textures_outcome listed = km::write_textures(*shown.m, "gen.Z", dir / "out");
        ASSERT_FALSE(listed.error) << listed.error->message;

        // The baseline comes from serializing an untouched copy and not from img itself, because
        // the writer may lay data out differently from the input. A separate read is needed since
        // serializing also updates the positions recorded in the model.
        auto unchanged = kt::read_image(img);
        const bytes baseline = written_file(*unchanged.m);
        int replaced = 0;
        for (const km::texture_entry& t : listed.textures) {
            // Textures that gave no PNG have nothing to put back; the count after the loop makes
            // sure that this skip doesn't hide a missing picture.
            if (!t.written) continue;
            SCOPED_TRACE(std::string(t.format) + " " + std::to_string(t.width) + "x" + std::to_string(t.height));
            // Reading the image again for each texture keeps replacements apart, so a mismatch
            // belongs to the one texture named in the trace.
            auto edited = kt::read_image(img);
            const bytes png = file_bytes(dir / ("out/" + t.png));
            km::set_texture_result r = km::set_texture_from_png(*edited.m, std::to_string(t.index), t.png, png);
            ASSERT_TRUE(r.ok()) << km::set_texture_refusal(r)->message;
            EXPECT_EQ(written_file(*edited.m), baseline);
            ++replaced;
        }
        // Each generated model is expected to give one picture per layout in every_layout. Without
        // this check the test would pass even if no picture had been written.
        EXPECT_EQ(replaced, static_cast<int>(std::size(kt::every_layout)));
    }
}

// --- the folder flow ---

// Texconfigs: 0 RGBA16 2x2 used by node 1, 1 external, 2 I4 1x1 used by nodes 1 and 2.
bytes small_model() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_chrinfo);
    std::uint32_t a = b.node(km::type_dl);
    std::uint32_t c = b.node(km::type_dl);
    b.add_child(root, a);
    b.add_child(root, c);
    b.set_rodata(root, b.chrinfo(0, 0, 0, 0));
    // Four 16-bit texels of 5 red, 5 green, 5 blue and 1 alpha bit. 0x07C1 is 00000 11111 00000 1,
    // an opaque full green; the last texel, 0x07C0, is the same green with its alpha bit clear.
    std::uint32_t tex0 = b.bytes({0x07, 0xC1, 0x07, 0xC1, 0x07, 0xC1, 0x07, 0xC0});
    std::uint32_t tex2 = b.filled(64, 0x10);
    kt::dl_fields fa;
    // Node 1 names its textures by texconfig index, 0 and 2. Node 2 below names texture 2 by the
    // plain address of its data, so a correct used_by list needs both forms resolved.
    fa.opagdl = b.display_list({kt::settimg(km::texconfig_ref_base + 0), kt::settimg(km::texconfig_ref_base + 2),
                                kt::end_dl()});
    fa.numvertices = 3;
    fa.vertices = b.filled(48, 1);
    b.set_rodata(a, b.dl(fa));
    kt::dl_fields fc;
    // This list is the translucent one and node 2 has no opaque list, so its use of texture 2 is
    // found only if translucent lists are read too.
    fc.xlugdl = b.display_list({kt::settimg(kt::addr(tex2)), kt::end_dl()});
    b.set_rodata(c, b.dl(fc));
    // The entry in the middle points into segment 2, outside this image, which makes it external.
    // It gets no picture, and the textures around it must still keep their indexes 0 and 2.
    b.texconfigs({{kt::addr(tex0), 2, 2, 0, 0, 16, {}}, {0x02001800u, 16, 8, 0, 2, 4, {}},
                  {kt::addr(tex2), 1, 1, 0, 4, 4, {}}});
    b.parts({{c, 1}});
    b.root(root).skel(km::skel_head);
    return b.img;
}

std::vector<std::string> names_in(const std::string& dir) { return kt::entries(dir); }

// Two runs into the same folder: the first must create it, the second must take it over as its own
// earlier output and leave exactly the files of the current model.
TEST(TexturesFlow, WritesPicturesAndPageAndReplacesEarlierOutput) {
    auto r = kt::read_image(small_model());
    ASSERT_TRUE(r.ok);
    kt::scratch_folder dir;
    const std::string out = dir / "out";

    km::textures_outcome first = km::write_textures(*r.m, "small.Z", out);
    ASSERT_FALSE(first.error) << first.error->message;
    // Picture names carry the texconfig index, so the external texture 1 leaves a gap and the last
    // picture is still 02.
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"index.html", "texture-00.png", "texture-02.png"}));
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The picture holds the decoded texels: a green with alpha, the last one clear.
    bytes png = file_bytes(out + "/texture-00.png");
    auto rgba = km::png_decode_rgba(png, {2, 2});
    ASSERT_TRUE(rgba);
    // Five-bit green 31 widens to 255. The clear texel keeps its green instead of turning black,
    // which matters when a picture is put back: the colour bits under zero alpha would otherwise
    // be lost.
    EXPECT_EQ(bytes(rgba->begin(), rgba->end()), (bytes{0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 0}));

    // Pictures of an earlier model go; the page is replaced.
    kt::spit(out + "/texture-63.png", std::string("old"));
    // Index 63 has no texture in this model and its picture must vanish, while index 2 has one and
    // its stale content must be replaced. The two names cover both ways an old picture can be
    // handled.
    kt::spit(out + "/texture-02.png", std::string("old"));
    kt::spit(out + "/index.html", std::string("old"));
    km::textures_outcome again = km::write_textures(*r.m, "small.Z", out);
    ASSERT_FALSE(again.error) << again.error->message;
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"index.html", "texture-00.png", "texture-02.png"}));
    EXPECT_NE(kt::slurp(out + "/texture-02.png"), "old");
    EXPECT_NE(kt::slurp(out + "/index.html").find("small.Z"), std::string::npos);
}

// A refused folder must be left untouched: each case compares the names in the parent and in the
// folder itself before and after the call, besides the error code and the exact message.
TEST(TexturesFlow, RefusesFoldersItCannotOwn) {
    auto r = kt::read_image(small_model());
    ASSERT_TRUE(r.ok);
    kt::scratch_folder dir;
    struct refusal {
        const char* what;
        std::string path;
        std::string error;
    };
    kt::spit(dir / "plain", std::string("x"));
    ::mkdir((dir / "mixed").c_str(), 0777);
    kt::spit(dir / "mixed/texture-00.png", std::string("old"));
    kt::spit(dir / "mixed/notes.txt", std::string("mine"));
    ::mkdir((dir / "nested").c_str(), 0777);
    ::mkdir((dir / "nested/texture-01.png").c_str(), 0777);
    ::mkdir((dir / "long").c_str(), 0777);
    kt::spit(dir / "long/texture-100.png", std::string("x"));
    // The first three paths can't be made into a folder. The last three exist but hold something
    // that a run doesn't produce: a foreign file, a directory under a picture's name, and
    // texture-100.png, whose number has three digits where pictures have two.
    const refusal cases[] = {
        {"a plain file", dir / "plain", "could not create output directory"},
        {"missing parent", dir / "no/such", "could not create output directory"},
        {"empty path", "", "could not create output directory"},
        {"another file beside earlier output", dir / "mixed", "output directory holds other files"},
        {"a folder named like a picture", dir / "nested", "output directory holds other files"},
        {"three-digit picture name", dir / "long", "output directory holds other files"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // Listing the parent as well catches a folder created for a refused path or a temporary
        // one left beside it.
        const auto before = names_in(dir.path);
        const auto inside = names_in(c.path);
        km::textures_outcome o = km::write_textures(*r.m, "small.Z", c.path);
        // This has to stop the test on failure, because the next lines dereference the error.
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->code, km::error_code::folder_failed);
        EXPECT_EQ(o.error->message, c.error);
        EXPECT_EQ(names_in(dir.path), before);
        EXPECT_EQ(names_in(c.path), inside);
    }
    // The name lists can't show an overwritten file, so the content of the old picture is checked
    // separately.
    EXPECT_EQ(kt::slurp(dir / "mixed/texture-00.png"), "old");
}

// write_textures in a child process whose files may grow to `limit` bytes;
// the child's error text comes back through a pipe.
std::string error_under_file_limit(const km::model& m, const std::string& dir, rlim_t limit) {
    // The limit applies to a whole process and a lowered hard limit can't normally be raised
    // again, so it is set in a forked child and the test process keeps its own.
    int fds[2];
    // This text matches none of the expected messages, so a failed pipe fails the caller's
    // comparison.
    if (::pipe(fds) != 0) return "no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
        // Both the soft and the hard limit are set. With SIGXFSZ ignored, a write beyond them
        // returns an error that write_textures can report.
        rlimit lim{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        km::textures_outcome o = km::write_textures(m, "small.Z", dir);
        const std::string said = o.error ? o.error->message : "ok";
        // The file size limit doesn't apply to pipes, so the message gets through even when the
        // limit is 16 bytes.
        ssize_t n = ::write(fds[1], said.data(), said.size());
        ::_exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string said;
    char buf[256];
    // The loop ends when read returns 0, which happens only once no process holds the write end.
    // That is why the parent closes its own copy first; otherwise it would wait here forever after
    // the child had exited.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Waiting comes after the pipe is drained: in the opposite order, a child blocked on a full
    // pipe and a parent waiting for it would hang each other.
    int st = 0;
    ::waitpid(pid, &st, 0);
    return said;
}

// Every name in a folder with its bytes.
std::vector<std::pair<std::string, std::string>> contents(const std::string& dir) {
    // Pairing names with content lets one comparison detect files that were added, removed or
    // changed.
    std::vector<std::pair<std::string, std::string>> all;
    for (const std::string& n : names_in(dir)) all.emplace_back(n, kt::slurp(dir + "/" + n));
    return all;
}

// Two limits make the run fail at two stages, on the first picture and on the page after the
// pictures. In both cases the folder must look as if the run had never started.
TEST(TexturesFlow, FailedWritesNameTheFileAndLeaveTheFolderAsItWas) {
    auto r = kt::read_image(small_model());
    ASSERT_TRUE(r.ok);
    kt::scratch_folder dir;
    // Too small for any picture: the first one fails, and the folder that
    // was missing is still missing.
    EXPECT_EQ(error_under_file_limit(*r.m, dir / "tiny", 16), "could not write texture-00.png");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{});

    // Room for the pictures but not the page: an earlier run's output stays
    // whole, with nothing new in it and nothing left beside it.
    const std::string page = dir / "page";
    // Mode 0750 differs from the usual 0755, so the check at the end would notice a folder that
    // had been swapped for a new one with default permissions.
    ASSERT_EQ(::mkdir(page.c_str(), 0750), 0);
    kt::spit(page + "/texture-63.png", std::string("earlier picture"));
    kt::spit(page + "/index.html", std::string("earlier page"));
    const auto before = contents(page);
    // Both tiny pictures fit into 1,024 bytes each and the page doesn't, so the failure comes when
    // new pictures have already been written.
    EXPECT_EQ(error_under_file_limit(*r.m, page, 1024), "could not write index.html");
    EXPECT_EQ(contents(page), before);
    // Only the folder itself may remain in the parent, so any working copy made next to it has to
    // be gone after the failure.
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"page"});
    struct stat st {};
    ASSERT_EQ(::stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(TexturesReport, OneLinePerTexture) {
    auto r = kt::read_image(small_model());
    ASSERT_TRUE(r.ok);
    std::vector<km::texture_entry> list = km::list_textures(*r.m);
    // Listing alone writes nothing, so the flag is set by hand. Entry 2 stays unwritten although
    // it could be shown, and so prints null for both png and reason; entry 1 prints its reason.
    list[0].written = true;  // as after a run that wrote only the first picture
    km::text_sink out;
    // The file name holds a quote and the folder a backslash and a newline, so the exact text
    // below also pins down the JSON escaping.
    km::json_emit_textures(out, "a\"b.Z", "out\\dir\n", list);
    EXPECT_EQ(out.buf,
              "{\n"
              "  \"status\": \"ok\",\n"
              "  \"file\": \"a\\\"b.Z\",\n"
              "  \"output_dir\": \"out\\\\dir\\n\",\n"
              "  \"page\": \"index.html\",\n"
              "  \"textures\": [\n"
              "    { \"index\": 0, \"format\": \"RGBA16\", \"width\": 2, \"height\": 2, \"embedded\": true, "
              "\"png\": \"texture-00.png\", \"reason\": null, \"used_by\": [1] },\n"
              "    { \"index\": 1, \"format\": \"CI4\", \"width\": 16, \"height\": 8, \"embedded\": false, "
              "\"png\": null, \"reason\": \"not embedded\", \"used_by\": [] },\n"
              "    { \"index\": 2, \"format\": \"I4\", \"width\": 1, \"height\": 1, \"embedded\": true, "
              "\"png\": null, \"reason\": null, \"used_by\": [1, 2] }\n"
              "  ]\n"
              "}\n");
    // With no textures, the array must still be opened and closed so that the output stays valid
    // JSON.
    km::text_sink none;
    km::json_emit_textures(none, "e.Z", "o", {});
    EXPECT_NE(none.buf.find("  \"textures\": [\n  ]\n}\n"), std::string::npos);
}

TEST(OverviewPage, StaticEscapedAndMarksRepeatedNodes) {
    auto r = kt::read_image(small_model());
    ASSERT_TRUE(r.ok);
    km::model& m = *r.m;
    // Node 2 is a child of node 0, so this closes a loop. A page builder that followed child links
    // without remembering visited nodes would never finish.
    m.nodes[2].child = 0;  // a link back to the root: not a tree
    const std::string page = km::overview_page(m, "<b>&\"x'.Z", km::list_textures(m));
    EXPECT_NE(page.find("&lt;b&gt;&amp;&quot;x&#39;.Z"), std::string::npos);
    EXPECT_EQ(page.find("<b>&"), std::string::npos);
    // None of these strings may occur, so the page runs no script and loads nothing from
    // elsewhere; it works when opened straight from the folder.
    for (const char* outside : {"<script", "http:", "https:", "url(", "@import"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    EXPECT_NE(page.find("image-rendering: pixelated"), std::string::npos);
    EXPECT_NE(page.find("1 DL</span> <span class=\"verts\">3 vertices</span>"), std::string::npos);
    EXPECT_NE(page.find("<td>HAT</td><td>2</td>"), std::string::npos);
    // The root is met again below node 2 and is not expanded twice.
    EXPECT_NE(page.find("0 CHRINFO</span> <span class=\"repeated\">(repeated)</span>"), std::string::npos);
    // 2x2 enlarged 64 times, 1x1 128 times: whole numbers.
    EXPECT_NE(page.find("src=\"texture-00.png\" width=\"128\" height=\"128\""), std::string::npos);
    EXPECT_NE(page.find("external pointer 0x02001800"), std::string::npos);
    EXPECT_NE(page.find("not shown: not embedded"), std::string::npos);
    EXPECT_NE(page.find("used by nodes: <a href=\"#node-1\">1</a>, <a href=\"#node-2\">2</a>"), std::string::npos);
    EXPECT_NE(page.find("CI textures show their palette indexes in grey"), std::string::npos);
}

// 250 DL nodes whose lists start at different places of one 16 MiB run of
// G_SETTIMG commands with no end command: every node uses texture 0, found
// without scanning the run once per list.
TEST(TexturesFlow, ManyListsOverOneHugeRunStayCheap) {
    kt::image_builder b;
    std::vector<std::uint32_t> nodes, ro;
    for (int i = 0; i < 250; ++i) nodes.push_back(b.node(km::type_dl));
    for (int i = 1; i < 250; ++i) b.add_child(nodes[0], nodes[static_cast<std::size_t>(i)]);
    // The node data is stored empty here and gets its list pointers further down, once the
    // position of the run is known.
    for (int i = 0; i < 250; ++i) ro.push_back(b.dl({}));
    std::uint32_t tex = b.filled(64, 1);
    // No command names the second texture, so its used_by list must come out empty; that shows
    // uses aren't simply credited to every texture.
    b.texconfigs({{kt::addr(tex), 4, 4, 0, 4, 8, {}}, {0x02000000u, 4, 4, 0, 4, 8, {}}});
    b.align(8);
    const std::uint32_t run = b.size();
    b.zeros(km::max_image_length - 7 - run);
    for (std::uint32_t at = run; at + 8 <= b.size(); at += 8) {
        b.set_u8(at, km::cmd_settimg);
        // One command in eight, where the offset is a multiple of 64, holds the plain address of
        // the texels; the other seven hold the reference to texconfig 0. Both forms mean texture
        // 0.
        b.set_u32(at + 4, at % 64 == 0 ? kt::addr(tex) : km::texconfig_ref_base);
    }
    for (std::size_t i = 0; i < 250; ++i) {
        const std::uint32_t start = run + static_cast<std::uint32_t>(i) * 40000 * 8;
        b.set_u32(ro[i], kt::addr(start));
        b.set_u32(ro[i] + 4, kt::addr(start + 8));
        b.set_rodata(nodes[i], ro[i]);
    }
    b.root(nodes[0]);
    auto r = kt::read_image(b.img);
    ASSERT_TRUE(r.ok);
    // Only list_textures is timed; building and reading the large image stay outside the
    // measurement.
    const auto began = std::chrono::steady_clock::now();
    std::vector<km::texture_entry> list = km::list_textures(*r.m);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].used_by.size(), 250u);
    EXPECT_EQ(list[1].used_by, std::vector<int>{});
    // One scan of the run is well under a second; a scan per list took minutes.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 20);
}

// --- in a real browser ---

// A model whose only picture is one solid colour the page uses nowhere else.
bytes one_colour_model() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_dl);
    // RGBA16 (0, 31, 16, 1): 8-bit (0, 255, 132) opaque
    bytes texels;
    // 0x07E1 is 00000 11111 10000 1. Five-bit 16 widens to 8 bits as 16 * 8 + 16 / 4 = 132, and 31
    // becomes 255, which gives the colour that the screenshot tests search for.
    for (int i = 0; i < 16 * 16; ++i) texels.insert(texels.end(), {0x07, 0xE1});
    std::uint32_t tex = b.bytes(texels);
    kt::dl_fields f;
    f.opagdl = b.display_list({kt::settimg(km::texconfig_ref_base), kt::end_dl()});
    b.set_rodata(root, b.dl(f));
    b.texconfigs({{kt::addr(tex), 16, 16, 0, 0, 16, {}}});
    b.root(root);
    return b.img;
}

const char* chromium_path = "/usr/bin/chromium";

// Screenshot of the page in `page_dir` into `shot`, by the same script that
// makes the README's picture; true when the browser wrote it.
bool screenshot(const kt::scratch_folder& dir, const std::string& page_dir, const std::string& shot, const char* size) {
    // The paths are wrapped in single quotes for the shell, so they must not contain one
    // themselves. The script's output goes to browser.log, which callers print when the screenshot
    // fails.
    const std::string cmd = std::string("'") + KESTRELMOD_SOURCE_DIR + "/tools/overview_screenshot.sh' '" + page_dir +
                            "' '" + shot + "' " + size + " >'" + (dir / "browser.log") + "' 2>&1";
    // A zero exit status alone isn't enough; the picture file must also exist and be readable.
    return std::system(cmd.c_str()) == 0 && ::access(shot.c_str(), R_OK) == 0;
}

// The page is opened in a browser and its screenshot searched for the exact texture colour, which
// proves that the picture is really loaded and drawn, not just mentioned in the HTML.
TEST(OverviewPage, TextureColourShowsInABrowser) {
    if (::access(chromium_path, X_OK) != 0) GTEST_SKIP() << "no browser at " << chromium_path << ": page not opened";
    auto r = kt::read_image(one_colour_model());
    ASSERT_TRUE(r.ok);
    kt::scratch_folder dir;
    km::textures_outcome o = km::write_textures(*r.m, "one.Z", dir / "out");
    ASSERT_FALSE(o.error) << o.error->message;
    const std::string page_text = kt::slurp(dir / "out/index.html");
    // If the page's own text or styles used this colour, in hex or through the decimal 132,
    // matching pixels would prove nothing about the picture.
    for (const char* colour : {"00ff84", "00FF84", "132"}) ASSERT_EQ(page_text.find(colour), std::string::npos);

    const std::string shot = dir / "shot.png";
    ASSERT_TRUE(screenshot(dir, dir / "out", shot, "1200,1600")) << kt::slurp(dir / "browser.log");
    const bytes png = file_bytes(shot);
    auto size = km::png_read_size(png);
    ASSERT_TRUE(size);
    auto rgba = km::png_decode_rgba(png, *size);
    ASSERT_TRUE(rgba);
    std::size_t hits = 0;
    for (std::size_t i = 0; i + 3 < rgba->size(); i += 4)
        if ((*rgba)[i] == 0 && (*rgba)[i + 1] == 255 && (*rgba)[i + 2] == 132) ++hits;
    // The gallery picture alone covers 128 x 128 pixels.
    EXPECT_GE(hits, 128u * 128u);
}

// Where the page puts the picture colour: the gallery's 128-pixel pictures
// and the tree's 32-pixel thumbnails, told apart by the length of their runs.
struct box {
    // The edges are inclusive pixel positions. The starting values are reversed on purpose, so the
    // first add sets all four edges and right stays at -1 while nothing has been added.
    long left = LONG_MAX, top = LONG_MAX, right = -1, bottom = -1;
    bool found() const { return right >= 0; }
    void add(long x, long y) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
};

struct layout {
    box gallery, thumbs;
    std::uint32_t width = 0;
};

// Each row is cut into unbroken runs of the picture colour, and the length of a run decides which
// box it widens. If the screenshot can't be read, both boxes stay empty and the caller's found()
// checks fail.
layout find_pictures(const std::string& shot) {
    const bytes png = file_bytes(shot);
    layout l;
    auto size = km::png_read_size(png);
    if (!size) return l;
    auto rgba = km::png_decode_rgba(png, *size);
    if (!rgba) return l;
    l.width = size->width;
    for (std::uint32_t y = 0; y < size->height; ++y) {
        std::uint32_t x = 0;
        while (x < size->width) {
            auto hit = [&](std::uint32_t at) {
                // Widening y to size_t before multiplying keeps the byte offset from wrapping at
                // 32 bits on a large screenshot.
                const std::uint8_t* p = rgba->data() + (std::size_t{y} * size->width + at) * 4;
                return p[0] == 0 && p[1] == 255 && p[2] == 132;
            };
            if (!hit(x)) {
                ++x;
                continue;
            }
            std::uint32_t end = x;
            while (end < size->width && hit(end)) ++end;
            // A gallery row gives a run of 128 pixels and a thumbnail row one of 32, so 100 and 16
            // to 32 separate them with some room. Runs of other lengths are ignored.
            if (end - x >= 100) {
                l.gallery.add(x, y);
                // The end position is one past the run, so its last pixel is end - 1: a run
                // starting at 40 with 128 pixels ends at 168 and adds 167.
                l.gallery.add(end - 1, y);
            } else if (end - x >= 16 && end - x <= 32) {
                l.thumbs.add(x, y);
                l.thumbs.add(end - 1, y);
            }
            x = end;
        }
    }
    return l;
}

// One node, or 255 nested ones each drawing all 64 textures, every texture
// the one colour.
bytes colour_model(bool deep) {
    if (!deep) return one_colour_model();
    kt::image_builder b;
    bytes texels;
    for (int i = 0; i < 16 * 16; ++i) texels.insert(texels.end(), {0x07, 0xE1});
    const std::uint32_t tex = b.bytes(texels);
    std::vector<kt::cmd> list;
    // Using references, not addresses, lets one list name all the textures separately although
    // they share the same texels.
    for (std::uint32_t k = 0; k < km::max_texconfigs; ++k) list.push_back(kt::settimg(km::texconfig_ref_base + k));
    list.push_back(kt::end_dl());
    kt::dl_fields f;
    f.opagdl = b.display_list(list);
    // All 255 nodes share this one data block and its list, which keeps the image small while each
    // node still draws every texture.
    const std::uint32_t rodata = b.dl(f);
    std::vector<std::uint32_t> nodes;
    for (int i = 0; i < 255; ++i) {
        nodes.push_back(b.node(km::type_dl));
        b.set_rodata(nodes.back(), rodata);
        // Each node becomes the child of the one made just before it, so the tree is a single
        // chain 255 levels deep, the hardest case for an indented layout.
        if (i > 0) b.add_child(nodes[nodes.size() - 2], nodes.back());
    }
    b.texconfigs(std::vector<kt::texconfig_fields>(km::max_texconfigs, {kt::addr(tex), 16, 16, 0, 0, 16, {}}));
    b.root(nodes[0]);
    return b.img;
}

// The window is a "width,height" string handed unchanged to the screenshot script.
struct layout_case {
    const char* name;
    bool deep;
    const char* window;
    bool beside;  // the gallery beside the tree, else below it
};

// GoogleTest picks this function up to print a parameter, so failures show the case name instead
// of raw bytes.
void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class OverviewLayout : public testing::TestWithParam<layout_case> {};

// The gallery sits beside the tree at 1,200 pixels of width and below it on
// a narrow screen; the tree's thumbnails stay in their column however deep
// the tree.
TEST_P(OverviewLayout, GalleryBesideOrBelowTheTree) {
    if (::access(chromium_path, X_OK) != 0) GTEST_SKIP() << "no browser at " << chromium_path << ": page not opened";
    const layout_case& c = GetParam();
    auto r = kt::read_image(colour_model(c.deep));
    ASSERT_TRUE(r.ok);
    kt::scratch_folder dir;
    km::textures_outcome o = km::write_textures(*r.m, "colour.Z", dir / "out");
    ASSERT_FALSE(o.error) << o.error->message;
    const std::string shot = dir / "shot.png";
    ASSERT_TRUE(screenshot(dir, dir / "out", shot, c.window)) << kt::slurp(dir / "browser.log");
    const layout l = find_pictures(shot);
    ASSERT_TRUE(l.gallery.found());
    ASSERT_TRUE(l.thumbs.found());
    // In the one-node model a single 32-pixel thumbnail spans positions 0 to 31, a difference of
    // 31. In the deep model each node shows many thumbnails, so their spread is only held to half
    // of the page.
    EXPECT_LE(l.thumbs.right - l.thumbs.left, c.deep ? l.width / 2 : 31) << "thumbnails stay in the tree's column";
    if (c.beside) {
        EXPECT_GT(l.gallery.left, l.thumbs.right);
        // The gallery has to start around the middle; the 20 pixels allow for gaps and margins. On
        // a page 1,200 pixels wide it may begin at 580 or further right.
        EXPECT_GE(l.gallery.left, static_cast<long>(l.width / 2) - 20);
        // Being further right isn't enough for "beside": the gallery must also start above the
        // lowest thumbnail, so that the two overlap in height.
        EXPECT_LT(l.gallery.top, l.thumbs.bottom);
    } else {
        EXPECT_GT(l.gallery.top, l.thumbs.bottom);
        // Below the tree, the gallery must return to the left edge: on a page 600 pixels wide it
        // has to start before pixel 150.
        EXPECT_LT(l.gallery.left, static_cast<long>(l.width / 4));
    }
}

// Wide and Narrow show the same model and differ only in width, so they test the switch of layout;
// DeepTreeWide repeats the wide window with the 255-node chain. The lambda turns each name into
// the test's suffix, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(OverviewPage, OverviewLayout,
                         testing::Values(layout_case{"Wide", false, "1200,900", true},
                                         layout_case{"Narrow", false, "600,900", false},
                                         layout_case{"DeepTreeWide", true, "1200,900", true}),
                         [](const testing::TestParamInfo<layout_case>& i) { return std::string(i.param.name); });

}  // namespace

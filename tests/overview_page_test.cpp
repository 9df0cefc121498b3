// The overview page as a map: thumbnails that name and link to their
// textures, gallery entries that link back to the nodes and give the command
// that replaces them, thumbnails within 32 pixels, and a page built in time
// linear in its length.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "builder.hpp"
#include "read_helpers.hpp"
#include "texture/listing.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

struct size_case {
    std::uint8_t width, height;
    std::uint32_t shown_width, shown_height;
};

// I8 textures of these sizes, all drawn by one DL node below the root, and a
// second DL node drawing texture 0 only. Texture 0 of each model is 1x1.
const std::vector<size_case> sizes = {
    {1, 1, 32, 32},   // enlarged 32 times
    {3, 5, 18, 30},   // 6 times: 7 would pass 32
    {32, 8, 32, 8},   // already there
    {16, 32, 16, 32},
    {33, 16, 32, 16},  // larger: scaled down, 16 x 32/33 rounded
    {64, 2, 32, 1},
    {200, 1, 32, 1},  // never below one pixel
};

bytes sized_model() {
    kt::image_builder b;
    std::uint32_t root = b.node(km::type_chrinfo);
    b.set_rodata(root, b.chrinfo(0, 0, 0, 0));
    std::uint32_t all = b.node(km::type_dl), first = b.node(km::type_dl);
    b.add_child(root, all);
    b.add_child(root, first);
    std::vector<kt::cmd> list;
    for (std::size_t k = 0; k < sizes.size(); ++k) list.push_back(kt::settimg(km::texconfig_ref_base + static_cast<std::uint32_t>(k)));
    list.push_back(kt::end_dl());
    kt::dl_fields f;
    f.opagdl = b.display_list(list);
    b.set_rodata(all, b.dl(f));
    kt::dl_fields g;
    g.opagdl = b.display_list({kt::settimg(km::texconfig_ref_base + 0), kt::end_dl()});
    b.set_rodata(first, b.dl(g));
    std::vector<kt::texconfig_fields> tcs;
    for (const size_case& c : sizes) {
        b.align(8);
        tcs.push_back({kt::addr(b.filled(std::uint32_t{c.width} * c.height + 64, 0x40)), c.width, c.height, 0, 4, 8, {}});
    }
    tcs.push_back({0x02001000u, 8, 8, 0, 4, 8, {}});  // external: listed, not shown, not replaceable
    b.texconfigs(tcs);
    b.root(root).skel(km::skel_head);
    return b.img;
}

std::vector<std::string> all_matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

TEST(OverviewPage, ThumbnailsFitThirtyTwoPixels) {
    auto r = kt::read_image(sized_model());
    ASSERT_TRUE(r.ok);
    const std::string page = km::overview_page(*r.m, "sizes.Z", km::list_textures(*r.m));
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const size_case& c = sizes[k];
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        char tag[160];
        std::snprintf(tag, sizeof tag, "<img class=\"thumb\" src=\"texture-%02zu.png\" width=\"%u\" height=\"%u\"", k,
                      c.shown_width, c.shown_height);
        EXPECT_NE(page.find(tag), std::string::npos) << tag;
    }
    for (const std::string& w : all_matches(page, "class=\"thumb\" src=\"[^\"]*\" width=\"(\\d+)\""))
        EXPECT_LE(std::stoi(w), 32);
    for (const std::string& h : all_matches(page, "class=\"thumb\" src=\"[^\"]*\" width=\"\\d+\" height=\"(\\d+)\""))
        EXPECT_LE(std::stoi(h), 32);
}

// The parts table names each part's node, node 0 too, and "none" for a
// part naming no node.
// catches: node 0 shown as "none" (the node id compared with > 0)
TEST(OverviewPage, PartsTableNamesEachPartsNode) {
    auto r = kt::read_image(sized_model());
    ASSERT_TRUE(r.ok);
    km::model& m = *r.m;
    const std::pair<std::uint16_t, std::int32_t> parts[] = {{999, 0}, {998, -1}, {997, 2}};
    m.numparts = 0;
    for (const auto& [num, node] : parts) {
        km::part_entry& e = m.parts[static_cast<std::size_t>(m.numparts++)];
        e.part_num = num;
        e.node_id = node;
    }
    const std::string page = km::overview_page(m, "parts.Z", km::list_textures(m));
    EXPECT_NE(page.find("<table>\n<tr><th>part</th><th>node</th></tr>\n<tr><td>999</td><td>0</td></tr>\n"
                        "<tr><td>998</td><td>none</td></tr>\n<tr><td>997</td><td>2</td></tr>\n</table>\n"),
              std::string::npos)
        << page.substr(page.find("<h2>Parts</h2>"), 300);
}

// Every link points at an id the page has, ids are unique, each thumbnail
// shows its index, and each gallery entry links back to exactly the nodes
// that use it.
TEST(OverviewPage, LinksGoBothWays) {
    auto r = kt::read_image(sized_model());
    ASSERT_TRUE(r.ok);
    const std::vector<km::texture_entry> list = km::list_textures(*r.m);
    const std::string page = km::overview_page(*r.m, "sizes.Z", list);
    const std::vector<std::string> ids = all_matches(page, "id=\"([^\"]+)\"");
    const std::set<std::string> id_set(ids.begin(), ids.end());
    EXPECT_EQ(id_set.size(), ids.size()) << "ids are unique";
    const std::vector<std::string> links = all_matches(page, "href=\"#([^\"]+)\"");
    EXPECT_FALSE(links.empty());
    for (const std::string& l : links) EXPECT_TRUE(id_set.count(l)) << l;

    // Thumbnails: link, picture, index, in the node's item.
    const std::vector<std::string> thumbs =
        all_matches(page, "<a class=\"thumb\" href=\"#texture-(\\d+)\"><img class=\"thumb\" src=\"texture-\\d+\\.png\"[^>]*>"
                          "<span class=\"index\">\\d+</span></a>");
    EXPECT_EQ(thumbs.size(), sizes.size() + 1) << "node 1 draws every shown texture, node 2 texture 0";
    EXPECT_NE(page.find("<a class=\"thumb\" href=\"#texture-2\"><img class=\"thumb\" src=\"texture-02.png\" width=\"32\" "
                        "height=\"8\" alt=\"texture 2\"><span class=\"index\">2</span></a>"),
              std::string::npos);

    // Gallery entries: the nodes that use each texture, as links.
    for (const km::texture_entry& t : list) {
        SCOPED_TRACE("texture " + std::to_string(t.index));
        const std::size_t at = page.find("<figure id=\"texture-" + std::to_string(t.index) + "\">");
        ASSERT_NE(at, std::string::npos);
        const std::string figure = page.substr(at, page.find("</figure>", at) - at);
        std::vector<int> linked;
        for (const std::string& n : all_matches(figure, "<a href=\"#node-(\\d+)\">\\d+</a>")) linked.push_back(std::stoi(n));
        EXPECT_EQ(linked, t.used_by);
        if (t.shown) {
            EXPECT_NE(figure.find("file: " + t.png), std::string::npos);
        }
    }
    const std::size_t node1 = page.find("<li id=\"node-1\">");
    ASSERT_NE(node1, std::string::npos);
    EXPECT_LT(node1, page.find("href=\"#texture-0\"")) << "the node's item holds its thumbnails";
}

struct command_case {
    const char* name;
    std::string file;
    std::string shown;  // as the page's text holds it
};

void PrintTo(const command_case& c, std::ostream* os) { *os << c.name; }

class ReplaceCommand : public testing::TestWithParam<command_case> {};

// The command line in each replaceable texture's entry, with the model's
// file name as one shell word, escaped for the page.
TEST_P(ReplaceCommand, NamesTheModelAsOneShellWord) {
    auto r = kt::read_image(sized_model());
    ASSERT_TRUE(r.ok);
    const std::string page = km::overview_page(*r.m, GetParam().file, km::list_textures(*r.m));
    const std::vector<std::string> commands = all_matches(page, "<code>([^<]*)</code>");
    ASSERT_EQ(commands.size(), sizes.size()) << "one per texture set-texture takes; none for the external one";
    for (std::size_t k = 0; k < commands.size(); ++k) {
        char kk[24];
        std::snprintf(kk, sizeof kk, "%02zu", k);
        EXPECT_EQ(commands[k], "kestrelmod set-texture " + GetParam().shown + " " + kk + " &lt;image.png&gt; &lt;output.Z&gt;");
    }
}

INSTANTIATE_TEST_SUITE_P(
    OverviewPage, ReplaceCommand,
    testing::Values(command_case{"Plain", "head-2.Z", "head-2.Z"},
                    command_case{"Space", "my head.Z", "&#39;my head.Z&#39;"},
                    command_case{"Quote", "it's.Z", "&#39;it&#39;\\&#39;&#39;s.Z&#39;"},
                    command_case{"Markup", "<b>&amp.Z", "&#39;&lt;b&gt;&amp;amp.Z&#39;"},
                    command_case{"Dollar", "$HOME.Z", "&#39;$HOME.Z&#39;"},
                    command_case{"LeadingDash", "-h.Z", "&#39;-h.Z&#39;"}),
    [](const testing::TestParamInfo<command_case>& i) { return std::string(i.param.name); });

// 255 nested DL nodes that each use all 64 textures: a page of megabytes,
// built in time linear in its length.
TEST(OverviewPage, DeepTreeOfManyTexturesIsBuiltInLinearTime) {
    kt::image_builder b;
    std::vector<kt::cmd> list;
    for (std::uint32_t k = 0; k < km::max_texconfigs; ++k) list.push_back(kt::settimg(km::texconfig_ref_base + k));
    list.push_back(kt::end_dl());
    std::vector<std::uint32_t> nodes;
    for (int i = 0; i < 255; ++i) nodes.push_back(b.node(km::type_dl));
    kt::dl_fields f;
    f.opagdl = b.display_list(list);
    const std::uint32_t rodata = b.dl(f);
    for (int i = 0; i < 255; ++i) {
        b.set_rodata(nodes[static_cast<std::size_t>(i)], rodata);
        if (i > 0) b.add_child(nodes[static_cast<std::size_t>(i - 1)], nodes[static_cast<std::size_t>(i)]);
    }
    b.align(8);
    const std::uint32_t data = b.filled(64, 0x20);
    b.texconfigs(std::vector<kt::texconfig_fields>(km::max_texconfigs, {kt::addr(data), 8, 8, 0, 4, 8, {}}));
    b.root(nodes[0]).skel(km::skel_head);
    auto r = kt::read_image(b.img);
    ASSERT_TRUE(r.ok);
    const std::vector<km::texture_entry> textures = km::list_textures(*r.m);
    const std::clock_t start = std::clock();
    const std::string page = km::overview_page(*r.m, "deep.Z", textures);
    const double cpu = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    EXPECT_GT(page.size(), 1u << 20);
    EXPECT_EQ(all_matches(page, "(<a class=\"thumb\")").size(), 255u * 64u);
    EXPECT_NE(page.find("<li id=\"node-254\">"), std::string::npos) << "the deepest node is on the page";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr double budget = 1.0;  // instrumented builds run several times slower
#else
    constexpr double budget = 0.2;
#endif
    EXPECT_LT(cpu, budget) << page.size() << " bytes";
}

}  // namespace

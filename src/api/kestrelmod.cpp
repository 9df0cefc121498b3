// The public API: the load sequence, reports, edits and saving, composed from
// the container, model, report, edit and writer layers.
#include "kestrelmod/kestrelmod.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "api/edit_model.hpp"
#include "api/handle.hpp"
#include "writer/writer.hpp"
#include "base/text_sink.hpp"
#include "container/container.hpp"
#include "edit/edit.hpp"
#include "files/output_path.hpp"
#include "model/reader.hpp"
#include "report/json.hpp"
#include "report/report.hpp"

namespace kestrelmod {

namespace {

// The lines the tool prints for a load failure past the container.
std::string load_message(error_code code, std::uint32_t value) {
    km::text_sink out;
    switch (code) {
        case error_code::image_too_small:
            km::append_too_small_message(out, value);
            break;
        case error_code::out_of_memory:
            out.put("error: out of memory\n");
            break;
        default:
            out.put("error: decompression failed\n");
            break;
    }
    // The library's message is the tool's lines without their prefix and
    // final newline.
    std::string lines = std::move(out.buf);
    std::string message;
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        if (end == std::string::npos) end = lines.size();
        std::string_view line(lines.data() + at, end - at);
        if (line.starts_with("error: ")) line.remove_prefix(7);
        if (!message.empty()) message += '\n';
        message += line;
        at = end + 1;
    }
    return message;
}

load_result failed(error_code code, std::uint32_t value = 0) { return error{code, value, load_message(code, value)}; }

// Reads an unwrapped image into a new model, keeping what the check needs.
load_result load_image(std::optional<km::unwrapped_image> image, km::fault& why) {
    if (!image) return km::public_error(std::move(why));
    loaded r;
    r.model.reset(new model);  // default-initialised: see km::model
    km::load_facts& facts = r.model->facts;
    facts.declared = image->declared;
    facts.length = image->length;
    facts.stream_end = image->stream_end;
    facts.trailing = image->trailing;
    if (!km::read_model(r.model->record, image->image, image->length, facts.diagnostics, &facts.findings))
        return failed(error_code::image_too_small, image->length);
    image.reset();  // blocks that share the image's bytes keep them alive
    r.diagnostics.reserve(facts.diagnostics.size());
    for (const km::node_diagnostic& d : facts.diagnostics)
        r.diagnostics.push_back(diagnostic{static_cast<diagnostic_kind>(d.kind), d.value});
    return r;
}

km::node_diagnostic internal(const diagnostic& d) { return {static_cast<km::node_issue>(d.kind), d.value}; }

}  // namespace

void model_deleter::operator()(model* m) const noexcept {
    if (!m) return;
    km::free_model(m->record);
    delete m;
}

load_result load_file(const std::string& path) {
    try {
        km::fault why;
        std::optional<km::unwrapped_image> image = km::unwrap_container_file(path.c_str(), why);
        return load_image(std::move(image), why);
    } catch (const std::bad_alloc&) {
        return failed(error_code::out_of_memory);
    }
}

load_result load_bytes(std::span<const std::uint8_t> file) {
    try {
        km::fault why;
        std::optional<km::unwrapped_image> image = km::unwrap_container(file, why);
        return load_image(std::move(image), why);
    } catch (const std::bad_alloc&) {
        return failed(error_code::out_of_memory);
    }
}

std::string message(const diagnostic& d) {
    km::text_sink out;
    km::append_message(out, internal(d));
    return std::move(out.buf);
}

// The public kinds and the library's own are made from one list each, so a
// kind converts by its number.
#define KM_SAME(name) static_assert(static_cast<int>(diagnostic_kind::name) == static_cast<int>(km::node_issue::name));
KESTRELMOD_DIAGNOSTIC_KINDS(KM_SAME)
#undef KM_SAME
#define KM_SAME(name, source) \
    static_assert(static_cast<int>(problem_kind::name) == static_cast<int>(km::problem_kind::name));
KESTRELMOD_PROBLEM_KINDS(KM_SAME)
#undef KM_SAME

std::string_view kind_name(problem_kind k) { return km::problem_kind_name(static_cast<km::problem_kind>(k)); }

std::vector<problem> check_problems(const model& m) {
    km::problem_list found = km::check_model(m.record, m.facts);
    std::vector<problem> out;
    out.reserve(found.size());
    for (km::problem& p : found) out.push_back({static_cast<problem_kind>(p.kind), std::move(p.message)});
    return out;
}

problem load_problem(const error& e) {
    std::string line = e.message;
    line.resize(line.find('\n') == std::string::npos ? line.size() : line.find('\n'));  // a wrong magic: its own line
    return {problem_kind::load, std::move(line)};
}

std::vector<problem> check_file(const std::string& path) {
    load_result in = load_file(path);
    if (!in) return {load_problem(in.error())};
    return check_problems(*in->model);
}

std::string_view error_name(error_code c) {
    switch (c) {
#define KM_CASE(name) \
    case error_code::name: return #name;
        KESTRELMOD_ERROR_CODES(KM_CASE)
#undef KM_CASE
    }
    return "unknown";
}

std::string_view kind_name(diagnostic_kind k) {
    switch (k) {
#define KM_CASE(name) \
    case diagnostic_kind::name: return #name;
        KESTRELMOD_DIAGNOSTIC_KINDS(KM_CASE)
#undef KM_CASE
    }
    return "unknown";
}

namespace {

km::problem_list internal_problems(const std::vector<problem>& problems) {
    km::problem_list internal;
    internal.reserve(problems.size());
    for (const problem& p : problems) internal.push_back({static_cast<km::problem_kind>(p.kind), p.message});
    return internal;
}

}  // namespace

std::string check_line(std::string_view path, const std::vector<problem>& problems) {
    km::text_sink out;
    km::check_line(out, path, internal_problems(problems));
    return std::move(out.buf);
}

std::string check_text(std::string_view path, const std::vector<problem>& problems) {
    km::text_sink out;
    km::check_text(out, path, internal_problems(problems));
    return std::move(out.buf);
}

std::string display_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Room for a report of the model, so the text is not copied as it grows.
std::size_t report_room(const km::model& m) {
    const auto count = [](std::int32_t n) { return static_cast<std::size_t>(n < 0 ? 0 : n); };
    return 1024 + 512 * count(m.num_nodes) + 256 * count(m.numtexconfigs);
}

std::string inspect_report(const model& m, std::string_view file) {
    km::text_sink out;
    out.buf.reserve(report_room(m.record));
    km::json_emit_model(out, m.record, file);
    return std::move(out.buf);
}

std::string validate_report(const model& m, std::string_view file) {
    km::text_sink out;
    km::json_emit_validation(out, m.record, file);
    return std::move(out.buf);
}

status apply_edit(model& m, std::string_view request) {
    if (request.size() > max_edit_request)
        return error{error_code::refused_edit, 0, "edit request too large (max 65535 bytes)"};
    const std::string text(request);  // zero-terminated, as the request reader needs
    km::settle_references(m.record);  // the ops change words
    if (std::optional<km::fault> why = km::apply_edits(m.record, text.c_str())) return km::public_error(std::move(*why));
    return {};
}

// A copy of the model. Node entries past the table's count are never set
// (see km::model), so only those in use are copied.
model_ptr copy_of(const model& m) {
    model_ptr c(new model);
    km::model& to = c->record;
    const km::model& from = m.record;
    to.skel = from.skel;
    to.scale = from.scale;
    to.nummatrices = from.nummatrices;
    to.rwdatalen = from.rwdatalen;
    std::copy_n(from.nodes.begin(), km::nodes_in_table(from), to.nodes.begin());
    to.num_nodes = from.num_nodes;
    to.root = from.root;
    to.parts = from.parts;
    to.numparts = from.numparts;
    to.texconfigs = from.texconfigs;
    to.numtexconfigs = from.numtexconfigs;
    to.declared_parts = from.declared_parts;
    to.declared_texconfigs = from.declared_texconfigs;
    to.references_only = from.references_only;
    to.references = from.references;
    c->facts = m.facts;
    return c;
}

namespace {

// A model whose links name nodes it does not have is refused before
// anything is written: the writer would have to turn them into "none".
std::optional<error> unwritable(const model& m) {
    std::optional<km::fault> why = km::missing_node_reference(m.record);
    if (!why) return std::nullopt;
    return km::public_error(std::move(*why));
}

}  // namespace

std::optional<error> table_capacity_refusal(const km::model& m) {
    std::string longer = km::table_capacity_message(m);
    if (longer.empty()) return std::nullopt;
    const bool texconfigs = m.declared_texconfigs > km::max_texconfigs;
    return error{error_code::table_full, texconfigs ? km::max_texconfigs : km::max_parts, std::move(longer)};
}

result<saved> save_bytes(const model& m) {
    if (auto full = table_capacity_refusal(m.record)) return std::move(*full);
    if (auto refused = unwritable(m)) return std::move(*refused);
    // The writer changes the record it writes (parts order, list addresses):
    // it writes a copy, which becomes the model as written. Blocks are shared
    // until the copy writes to them.
    saved r;
    r.written = copy_of(m);
    if (std::optional<km::fault> failed = km::compress_model(r.written->record, r.bytes, &r.warnings))
        return km::public_error(std::move(*failed));
    return r;
}

result<saved> save_file(const model& m, const std::string& path, const temp_file_hooks& hooks) {
    result<saved> r = save_bytes(m);
    if (!r) return r;
    if (status written = write_file(path, r->bytes, hooks); !written) return std::move(written).error();
    return r;
}

status write_file(const std::string& path, std::span<const std::uint8_t> bytes, const temp_file_hooks& hooks) {
    const bool written =
        km::write_output(path, bytes, km::temp_file_watch{hooks.on_temp, hooks.context, hooks.before_create});
    if (written) return {};
    return error{error_code::write_failed, 0, "could not write output file"};
}

result<saved> save_file(const model& m, const std::string& path, temp_path_callback on_temp, void* context) {
    return save_file(m, path, temp_file_hooks{on_temp, context, nullptr});
}

status write_file(const std::string& path, std::span<const std::uint8_t> bytes, temp_path_callback on_temp,
                  void* context) {
    return write_file(path, bytes, temp_file_hooks{on_temp, context, nullptr});
}

bool output_is_input(const std::string& input_path, const std::string& output_path) {
    return input_path == output_path || km::same_file(input_path, output_path);
}

std::string status_ok(const model& m, std::string_view output_file, std::string_view file) {
    km::text_sink out;
    out.buf.reserve(report_room(m.record) + output_file.size());
    out.put("{\"status\": \"ok\", \"output_file\": ");
    km::json_string(out, output_file);
    out.put(", \"model\": ");
    km::json_emit_model(out, m.record, file);
    out.put("}\n");
    return std::move(out.buf);
}

std::string status_error(std::string_view message) {
    km::text_sink out;
    out.put("{\"status\": \"error\", \"error\": ");
    km::json_string(out, message);
    out.put("}\n");
    return std::move(out.buf);
}

}  // namespace kestrelmod

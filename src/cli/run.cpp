/*
 * Runs one command on one model file: the file is read, its container unwrapped and the model
 * parsed before the command name is looked at, so a file that fails to load is reported first even
 * for an unknown command. Inspect and validate then print JSON from the loaded model. Edit reads a
 * request from the input descriptor, changes the model in memory, serializes and compresses it,
 * writes the result and prints a status object. Load and usage errors go to `err` as plain text,
 * while failures inside an edit go to `out` as JSON; both give exit status 1.
 */
#include "cli/run.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "container/container.hpp"
#include "edit/edit.hpp"
#include "model/reader.hpp"
#include "report/report.hpp"
#include "writer/writer.hpp"

namespace km {

namespace {

void print_usage(text_sink& err) {
    err.put("usage: kestrelmod <command> [args...]\n"
            "\n"
            "commands:\n"
            "  inspect <file.Z>              dump model tree as JSON\n"
            "  validate <file.Z>             validation report as JSON\n"
            "  edit <file.Z> <output.Z>      apply edits from stdin, write copy\n"
            "\n");
}

// The part after the last slash, so "dir/a.Z" gives "a.Z"; a path without a slash is returned
// whole. The result is a view into `path`, which must outlive it.
std::string_view display_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void error_status(text_sink& out, std::string_view message) {
    out.put("{\"status\": \"error\", \"error\": ");
    json_string(out, message);
    out.put("}\n");
}

// Reads up to `limit` bytes into `buf`; returns the count, or limit + 1 when
// more input follows.
std::size_t read_request(int fd, char* buf, std::size_t limit) {
    std::size_t got = 0;
    // `buf` must hold limit + 1 bytes. With a limit of 10 and 12 bytes waiting, the loop takes 11
    // and stops, and that count of 11 tells the caller the input was too long.
    while (got <= limit) {
        ssize_t n = ::read(fd, buf + got, limit + 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

int run_edit(model& m, const char* input_path, const char* output_path, int in_fd, text_sink& out) {
    // One spare byte past the limit tells an oversized request apart.
    std::vector<char> request(edit_request_capacity + 1, '\0');
    std::size_t got = read_request(in_fd, request.data(), edit_request_capacity - 1);
    if (got > edit_request_capacity - 1) {
        error_status(out, "edit request too large (max 65535 bytes)");
        return 1;
    }
    // `got` is at most edit_request_capacity - 1 here, so the terminator that edit_model's C
    // string needs stays inside the buffer.
    request[got] = '\0';

    edit_outcome done = edit_model(m, request.data());
    // Assigning an empty vector gives the request's memory back before the output is written.
    request = std::vector<char>();
    if (!done.ok) {
        error_status(out, done.error);
        return 1;
    }
    bool written = write_file_contents(output_path, done.container);
    done.container = std::vector<std::uint8_t>();
    if (!written) {
        error_status(out, "could not write output file");
        return 1;
    }
    out.put("{\"status\": \"ok\", \"output_file\": ");
    json_string(out, output_path);
    out.put(", \"model\": ");
    // The edits were applied to `m` in place, so this prints the model as edited, under the input
    // file's name.
    json_emit_model(out, m, display_name(input_path));
    out.put("}\n");
    return 0;
}

}  // namespace

// Changes `m` in place, and a failure in a later step does not undo edits already applied.
// `container` is filled only when `ok` is true; otherwise `error` says which step failed.
edit_outcome edit_model(model& m, const char* request_text) {
    edit_outcome result;
    error_text err{};
    if (!apply_edits(m, request_text, err)) {
        // The length is bounded by the array's size, so the copy stays inside it even if no
        // terminator is found.
        result.error.assign(err.data(), strnlen(err.data(), err.size()));
        return result;
    }
    image_buffer image;
    if (!serialize_model(m, image)) {
        result.error = "model image too large";
        return result;
    }
    // Only the first `image.length` bytes of the buffer are compressed.
    std::optional<std::vector<std::uint8_t>> container =
        tarn_compress(std::span<const std::uint8_t>(image.data.data(), image.length));
    image = image_buffer{};
    if (!container) {
        result.error = "compression failed";
        return result;
    }
    result.ok = true;
    result.container = std::move(*container);
    return result;
}

int run(int argc, const char* const* argv, int in_fd, text_sink& out, text_sink& err) {
    if (argc < 3) {
        print_usage(err);
        return 1;
    }
    const char* command = argv[1];
    const char* input_path = argv[2];

    std::optional<std::vector<std::uint8_t>> file = read_file_contents(input_path);
    if (!file) {
        sink_printf(err, "error: could not read '%s'\n", input_path);
        return 1;
    }
    std::optional<unwrapped_image> image = unwrap_container(std::move(*file), err);
    file.reset();
    if (!image) {
        err.put("error: decompression failed\n");
        return 1;
    }

    // The record is large; keep it off the stack.
    auto m = std::make_unique<model>();
    if (!read_model(*m, image->image, image->length, err)) return 1;
    image.reset();  // blocks that share the image's bytes keep them alive

    std::string_view name = display_name(input_path);
    // Starts as failure, so the error branches below only have to print their message.
    int status = 1;
    if (std::strcmp(command, "inspect") == 0) {
        json_emit_model(out, *m, name);
        status = 0;
    } else if (std::strcmp(command, "validate") == 0) {
        json_emit_validation(out, *m, name);
        status = 0;
    } else if (std::strcmp(command, "edit") == 0) {
        if (argc < 4) {
            err.put("error: edit requires output path\n");
        } else if (std::strcmp(argv[3], input_path) == 0) {
            err.put("error: output path must differ from input (safety)\n");
        } else {
            status = run_edit(*m, input_path, argv[3], in_fd, out);
        }
    } else {
        sink_printf(err, "error: unknown command '%s'\n", command);
        print_usage(err);
    }
    free_model(*m);
    return status;
}

}  // namespace km

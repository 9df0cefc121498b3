// Loads a model, adds a HAT toggle over node 1, saves the result to a
// temporary file and prints the validation report of what was saved.
//
//   consumer <head.Z>
#include <kestrelmod/kestrelmod.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer <head.Z>\n");
        return 2;
    }
    kestrelmod::load_result in = kestrelmod::load_file(argv[1]);
    if (in.error) {
        std::fputs(in.error->message.c_str(), stderr);
        return 1;
    }
    for (const kestrelmod::diagnostic& d : in.diagnostics) std::fputs(kestrelmod::message(d).c_str(), stderr);

    if (std::optional<kestrelmod::error> refused = kestrelmod::apply_edit(
            *in.model, R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1}]})")) {
        std::fprintf(stderr, "edit refused: %s\n", refused->message.c_str());
        return 1;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/consumer-XXXXXX";
    if (!::mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string out = dir + "/head-with-hat.Z";
    std::optional<kestrelmod::error> failed = kestrelmod::save_file(*in.model, out);
    if (!failed) {
        kestrelmod::load_result back = kestrelmod::load_file(out);
        if (!back.error) std::fputs(kestrelmod::validate_report(*back.model, "head-with-hat.Z").c_str(), stdout);
        failed = back.error;
    } else {
        std::fprintf(stderr, "save failed: %s\n", failed->message.c_str());
    }
    ::unlink(out.c_str());
    ::rmdir(dir.c_str());
    std::printf("built with kestrelmod %s\n", kestrelmod::version);
    return failed ? 1 : 0;
}

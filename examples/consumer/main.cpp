// Loads a model, adds a HAT toggle over node 1, saves the result to a
// temporary file and prints the validation report of what was saved.
//
//   consumer <head.Z>
#include <kestrelmod/kestrelmod.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Edits the model in memory, saves it, then loads the saved file again, so the report on stdout
// describes what reached the disk. Exit status is 2 for wrong usage, 1 for any failed step and 0
// only once the reload succeeds.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer <head.Z>\n");
        return 2;
    }
    kestrelmod::load_result in = kestrelmod::load_file(argv[1]);
    if (!in) {
        std::fprintf(stderr, "error: %s\n", in.error().message.c_str());
        return 1;
    }
    for (const kestrelmod::diagnostic& d : in->diagnostics) std::fputs(kestrelmod::message(d).c_str(), stderr);
    // m refers into the model held by in, so in must outlive the edit and the save.
    kestrelmod::model& m = *in->model;

    if (kestrelmod::status edited =
            kestrelmod::apply_edit(m, R"({"ops": [{"op": "add_toggle", "part_name": "HAT", "child_node_id": 1}]})");
        !edited) {
        std::fprintf(stderr, "edit refused: %s (%s)\n", edited.error().message.c_str(),
                     std::string(kestrelmod::error_name(edited.error().code)).c_str());
        return 1;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/consumer-XXXXXX";
    // mkdtemp replaces the XXXXXX inside dir itself, so the output path can only be built after
    // this call.
    if (!::mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string out = dir + "/head-with-hat.Z";
    // Stays 1 until the reload succeeds. From here failures fall through instead of returning, so
    // the file and then its emptied directory are removed.
    int status = 1;
    if (kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_file(m, out); !saved) {
        std::fprintf(stderr, "save failed: %s\n", saved.error().message.c_str());
    } else {
        for (const std::string& w : saved->warnings) std::fprintf(stderr, "%s\n", w.c_str());
        if (kestrelmod::load_result back = kestrelmod::load_file(out); back) {
            std::fputs(kestrelmod::validate_report(*back->model, "head-with-hat.Z").c_str(), stdout);
            status = 0;
        } else {
            std::fprintf(stderr, "error: %s\n", back.error().message.c_str());
        }
    }
    ::unlink(out.c_str());
    ::rmdir(dir.c_str());
    std::printf("built with kestrelmod %s\n", kestrelmod::version);
    return status;
}

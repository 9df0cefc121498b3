// Moves the first bounding box of a model up by 10 units through the typed
// values, checks the model, saves it to a temporary file and prints the box
// as read back from what was saved.
//
//   move_box <head.Z>
#include <kestrelmod/kestrelmod.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: move_box <head.Z>\n");
        return 2;
    }
    kestrelmod::load_result in = kestrelmod::load_file(argv[1]);
    if (!in) {
        std::fprintf(stderr, "error: %s\n", in.error().message.c_str());
        return 1;
    }
    // The reference borrows from `in`, which owns the model and has to stay alive as long as `m`
    // is used.
    kestrelmod::model& m = *in->model;

    // Narrowed to match `node_values::type_num`, which is 8 bits wide while the enum is 16.
    constexpr auto bbox = static_cast<std::uint8_t>(kestrelmod::node_type::bbox);
    int id = 0;
    while (id < kestrelmod::node_count(m) && kestrelmod::node(m, id)->type_num != bbox) ++id;
    // The search stops at the count when nothing matched, which also covers a model with no nodes
    // (0 == 0).
    if (id == kestrelmod::node_count(m)) {
        std::fprintf(stderr, "no bounding box in %s\n", argv[1]);
        return 1;
    }
    // This is a copy, so the shift reaches the model only through `set_node`.
    kestrelmod::node_values box = *kestrelmod::node(m, id);
    // Both ends move together to keep the height: -5 to 20 becomes 5 to 30.
    box.ymin += 10.0f;
    box.ymax += 10.0f;
    if (kestrelmod::status set = kestrelmod::set_node(m, id, box); !set) {
        std::fprintf(stderr, "%s\n", set.error().message.c_str());
        return 1;
    }
    // `set_node` does not check links, so the whole model is checked before saving.
    if (kestrelmod::status sound = kestrelmod::verify(m); !sound) {
        std::fprintf(stderr, "%s\n", sound.error().message.c_str());
        return 1;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/move-box-XXXXXX";
    // mkdtemp overwrites the X's in place, so `out` can be built only afterwards.
    if (!::mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string out = dir + "/head-moved.Z";
    // From here failures fall through instead of returning, so the file and then its emptied
    // folder get removed.
    int status = 1;
    if (kestrelmod::result<kestrelmod::saved> saved = kestrelmod::save_file(m, out); !saved) {
        std::fprintf(stderr, "save failed: %s\n", saved.error().message.c_str());
    } else if (kestrelmod::load_result back = kestrelmod::load_file(out); back) {
        const kestrelmod::node_values moved = *kestrelmod::node(*back->model, id);
        std::printf("node %d box: x %g to %g, y %g to %g, z %g to %g\n", id, static_cast<double>(moved.xmin),
                    static_cast<double>(moved.xmax), static_cast<double>(moved.ymin), static_cast<double>(moved.ymax),
                    static_cast<double>(moved.zmin), static_cast<double>(moved.zmax));
        status = 0;
    }
    ::unlink(out.c_str());
    ::rmdir(dir.c_str());
    return status;
}

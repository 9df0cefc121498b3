// The public folder functions, composed from the folder layer.
#include "api/handle.hpp"
#include "files/output_path.hpp"
#include "folder/folder.hpp"
#include "kestrelmod/kestrelmod.hpp"

namespace kestrelmod {

folder_result unpack(const model& m, std::string_view file, const std::string& dir, temp_path_callback on_temp,
                     void* context) {
    return unpack(m, file, dir, temp_file_hooks{on_temp, context, nullptr});
}

folder_result unpack(const model& m, std::string_view file, const std::string& dir, const temp_file_hooks& hooks) {
    return unpack(m, file, dir, hooks, unpack_mode::fresh);
}

folder_result unpack(const model& m, std::string_view file, const std::string& dir, const temp_file_hooks& hooks,
                     unpack_mode mode) {
    if (std::optional<error> full = table_capacity_refusal(m.record)) return std::move(*full);
    // A model read from a folder names its targets: shown as a write places them.
    model_ptr settled;
    if (m.record.references_only) {
        // The caller's model is const, so references are settled in a copy. For a model without
        // them the pointer stays null and the record is unpacked directly, with no copy made.
        settled = copy_of(m);
        km::settle_references(settled->record);
    }
    km::unpack_outcome done =
        km::unpack_folder(settled ? settled->record : m.record, file, dir, km::temp_file_watch{hooks.on_temp, hooks.context, hooks.before_create},
                          mode == unpack_mode::refresh);
    // The report is built only after the folder was written, from the files the outcome lists.
    if (done.error) return km::public_error(std::move(*done.error));
    return km::unpack_report(file, dir, done.files);
}

// The new model belongs to r before reading starts, so a refusal halfway frees it on return. The
// caller's warnings are overwritten, not added to, and on success the same lines are also in the
// result.
pack_result read_folder(const std::string& dir, std::string& warnings) {
    folder_model r;
    r.model.reset(new model);
    km::folder_access access{dir};
    std::optional<km::fault> failed = km::read_folder(access, r.model->record, &r.warnings);
    warnings = r.warnings;  // what was read before a refusal is said too
    if (failed) return km::public_error(std::move(*failed));
    return r;
}

pack_result read_folder(const std::string& dir) {
    // After a refusal the warnings are lost here, since only the error is returned; a caller that
    // wants them then must use the other overload.
    std::string warnings;
    return read_folder(dir, warnings);
}

bool output_inside_folder(const std::string& dir, const std::string& output) { return km::lands_inside(dir, output); }

std::string folder_display_name(std::string_view dir) { return km::folder_display_name(dir); }

}  // namespace kestrelmod

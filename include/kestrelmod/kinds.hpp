// The kinds of errors, loading diagnostics and check problems, each listed
// once. kestrelmod.hpp makes its enums from these lists, and the library makes
// from them the names (error_name, kind_name, the kinds check prints), its own
// enums and the mapping between them: a kind added here is known everywhere.
//
// Each list calls its argument once per kind, in order; the order is the
// enum's order (and the order check reports problems in). Add new kinds at
// the end of a list: a kind's number is part of the library's interface.
#pragma once

// error_code: X(name). The value an error concerns follows the name's comment.
#define KESTRELMOD_ERROR_CODES(X)                                                                                  \
    X(could_not_read)       /* loading: missing, empty, a directory, unreadable */                                 \
    X(wrong_magic)          /* loading; value: the 16-bit magic found instead of 0x1173 */                         \
    X(decompression_failed) /* loading: too short for the header, damaged or cut-short stream */                   \
    X(image_too_small)      /* loading; value: length of the inflated image, shorter than its 28-byte header */   \
    X(out_of_memory)        /* loading */                                                                          \
    X(refused_edit)         /* an edit (request or typed call) refused; value: the node or texconfig it names, or 0 */ \
    X(refused_texture)      /* a texture replacement refused; value: the texture index, or -1 */                   \
    X(folder_failed)        /* textures, unpack or pack: the folder could not be written, or read as a model */    \
    X(invalid_model)        /* verify() or saving found a value the model cannot be written with */               \
    X(no_such_entry)        /* value: the index or id that names nothing */                                        \
    X(table_full)           /* value: the table's capacity */                                                      \
    X(image_too_large)      /* saving: the image would pass 16 MiB - 1, the most its offsets can address */        \
    X(compression_failed)   /* saving */                                                                           \
    X(write_failed)         /* saving: the file could not be created, written, synced or renamed into place */

// diagnostic_kind: X(name). Each is also the problem kind of the same name.
#define KESTRELMOD_DIAGNOSTIC_KINDS(X)                                                       \
    X(too_many_nodes) /* value: the node table's capacity (256) */                           \
    X(node_past_end)  /* value: offset of the node record that passes the image end */

// problem_kind: X(name, source), where the check finds it: `load` the load
// error, `container` the container's numbers, `diagnostic` the diagnostic of
// that name, `finding` what the reader passed over (a finding of that name),
// `walk` the check's own walk of the display lists.
#define KESTRELMOD_PROBLEM_KINDS(X)                                                                                \
    X(load, load)                     /* the file could not be loaded (then the only problem) */                   \
    X(declared_size, container)       /* the container's declared size is not the inflated length */               \
    X(trailing_bytes, container)      /* bytes follow the end of the deflate stream */                             \
    X(node_past_end, diagnostic)      /* a node record runs past the image end */                                  \
    X(too_many_nodes, diagnostic)     /* the graph reaches more nodes than the table holds */                      \
    X(table_cut, finding)             /* fewer parts or texconfigs read than the header counts (up to 32 or 64) */ \
    X(table_capped, finding)          /* the header counts more than 32 parts or 64 texconfigs */                  \
    X(rodata_cut, finding)            /* a node's type data runs past the image end */                             \
    X(dangling_part, finding)         /* a part's node address names no node that was read */                      \
    X(dangling_target, finding)       /* a DISTANCE or TOGGLE target address gives no node */                      \
    X(list_unterminated, finding)     /* a display list reaches the image end without an end-of-list command */    \
    X(block_missing, finding)         /* a DL node's vertex or colour block is not in the image */                 \
    X(texture_cut, finding)           /* embedded texture data cut short at the image end */                       \
    X(bad_texconfig_ref, walk)        /* a G_SETTIMG command refers to a texconfig the model does not have */

// Helpers for the lists above: an enumerator, and an enumerator of the
// problem list.
#define KESTRELMOD_ENUMERATOR(name) name,
#define KESTRELMOD_PROBLEM_ENUMERATOR(name, source) name,

// libarchive, opened on first use (see lazy.hpp): it brings libxml2, ICU and
// half a dozen compressors, and only the build's directory archives use it.
#include <archive.h>
#include <archive_entry.h>

#include "cli/lazylib/lazy.hpp"

// Each function here carries the name and signature of a libarchive function and hands its
// arguments unchanged to the real one. The address is looked up on that function's first call and
// kept in a static local to it, so later calls pay only for one indirect call. The archives and
// entries that come back belong to the real library, and callers pair the new and free calls as
// they would when linked to it. When the library or a function cannot be found, the lookup throws
// std::runtime_error out of the call, and the next call tries again.
#define F(ret, name, params, args) ZELVORN_FORWARD(ZELVORN_ARCHIVE_SONAME, ret, name, params, args)

// The first parenthesised list is the parameters of the definition, the second the names passed
// on, so the two must agree in number and order; swapping two arguments of the same type would
// still compile. The pointer's type comes from the declaration in archive.h, so a signature that
// differs from the header is refused by the compiler. With an empty second list the body ends in
// "return real ();", and returning a void call is valid C++ for the free functions.
F(struct archive*, archive_write_new, (void), ())
F(int, archive_write_set_format_pax, (struct archive * a), (a))
F(int, archive_write_open_filename, (struct archive * a, const char* file), (a, file))
F(int, archive_write_header, (struct archive * a, struct archive_entry* e), (a, e))
F(la_ssize_t, archive_write_data, (struct archive * a, const void* buf, size_t size), (a, buf, size))
F(int, archive_write_close, (struct archive * a), (a))
F(int, archive_write_free, (struct archive * a), (a))
F(const char*, archive_error_string, (struct archive * a), (a))
F(struct archive*, archive_read_disk_new, (void), ())
F(int, archive_read_disk_set_standard_lookup, (struct archive * a), (a))
F(int, archive_read_disk_set_symlink_physical, (struct archive * a), (a))
F(int, archive_read_disk_entry_from_file,
  (struct archive * a, struct archive_entry* e, int fd, const struct stat* st), (a, e, fd, st))
F(int, archive_read_free, (struct archive * a), (a))
F(struct archive_entry*, archive_entry_new, (void), ())
F(void, archive_entry_free, (struct archive_entry * e), (e))
F(void, archive_entry_copy_pathname, (struct archive_entry * e, const char* name), (e, name))
F(void, archive_entry_copy_sourcepath, (struct archive_entry * e, const char* path), (e, path))
F(int, archive_write_set_format_pax_restricted, (struct archive * a), (a))
F(int, archive_write_set_bytes_in_last_block, (struct archive * a, int n), (a, n))
F(int, archive_write_set_bytes_per_block, (struct archive * a, int n), (a, n))
F(int, archive_write_open,
  (struct archive * a, void* data, archive_open_callback* open, archive_write_callback* write,
   archive_close_callback* close),
  (a, data, open, write, close))
F(struct archive_entry*, archive_entry_clear, (struct archive_entry * e), (e))
F(void, archive_entry_copy_stat, (struct archive_entry * e, const struct stat* st), (e, st))
F(void, archive_entry_copy_symlink, (struct archive_entry * e, const char* target), (e, target))
F(struct archive*, archive_read_new, (void), ())
F(int, archive_read_support_filter_gzip, (struct archive * a), (a))
F(int, archive_read_support_format_tar, (struct archive * a), (a))
F(int, archive_read_open_filename, (struct archive * a, const char* file, size_t block), (a, file, block))
F(int, archive_read_next_header, (struct archive * a, struct archive_entry** e), (a, e))
F(int, archive_read_data_block, (struct archive * a, const void** buf, size_t* size, la_int64_t* offset),
  (a, buf, size, offset))
F(int, archive_filter_count, (struct archive * a), (a))
F(la_int64_t, archive_filter_bytes, (struct archive * a, int n), (a, n))
F(int, archive_filter_code, (struct archive * a, int n), (a, n))
F(const char*, archive_entry_pathname, (struct archive_entry * e), (e))
F(mode_t, archive_entry_filetype, (struct archive_entry * e), (e))
// Run archives read through the backup's own gzip reader.
F(int, archive_read_open,
  (struct archive * a, void* client, archive_open_callback* open, archive_read_callback* read,
   archive_close_callback* close),
  (a, client, open, read, close))
F(const char*, archive_entry_hardlink, (struct archive_entry * e), (e))

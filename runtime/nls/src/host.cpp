#include "quarbel_nls/host.hpp"

namespace quarbel_nls::host {

std::atomic<FilePrefixFn> FILE_PREFIX{nullptr};
std::atomic<WriteFileFn> WRITE_FILE{nullptr};
std::atomic<VarNamesFn> VAR_NAMES{nullptr};
std::atomic<NoteErrorFn> NOTE_ERROR{nullptr};
std::atomic<NoteErrorFlagFn> NOTE_ERROR_FLAG{nullptr};
std::atomic<TrapFn> TRAP{nullptr};

void set_file_prefix(FilePrefixFn f) noexcept {
  FILE_PREFIX.store(f);
}
void set_write_file(WriteFileFn f) noexcept {
  WRITE_FILE.store(f);
}
void set_var_names_lookup(VarNamesFn f) noexcept {
  VAR_NAMES.store(f);
}
void set_note_runtime_error(NoteErrorFn f) noexcept {
  NOTE_ERROR.store(f);
}
void set_note_runtime_error_flag(NoteErrorFlagFn f) noexcept {
  NOTE_ERROR_FLAG.store(f);
}
void set_trap(TrapFn f) noexcept {
  TRAP.store(f);
}

std::string file_prefix() {
  FilePrefixFn f = FILE_PREFIX.load();
  return f ? f() : std::string();
}

bool write_file(std::string_view path, std::string_view content) {
  WriteFileFn f = WRITE_FILE.load();
  if (!f) return false;
  f(path, content);
  return true;
}

}  // namespace quarbel_nls::host

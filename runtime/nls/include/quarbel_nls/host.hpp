// Hooks through which the host (the runtime's model-data layer) lends the nonlinear solvers its
// file output, variable names and error notes. Written during set-up (the last instance set up
// wins), read without locks; a hook that is not set is skipped where it is used.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarbel_nls::host {

using FilePrefixFn = std::string (*)();
using WriteFileFn = void (*)(std::string_view path, std::string_view content);
using VarNamesFn = void (*)(std::uint32_t equation_index, std::vector<std::string>& names);
using NoteErrorFn = void (*)(std::string_view message);
using NoteErrorFlagFn = void (*)();
using TrapFn = void (*)();

// The output-file prefix (empty when not set).
extern std::atomic<FilePrefixFn> FILE_PREFIX;
// Writes a whole file (nothing when not set).
extern std::atomic<WriteFileFn> WRITE_FILE;
// Fills the names of a system's iteration variables (no names when not set).
extern std::atomic<VarNamesFn> VAR_NAMES;
extern std::atomic<NoteErrorFn> NOTE_ERROR;
extern std::atomic<NoteErrorFlagFn> NOTE_ERROR_FLAG;
extern std::atomic<TrapFn> TRAP;

void set_file_prefix(FilePrefixFn f) noexcept;
void set_write_file(WriteFileFn f) noexcept;
void set_var_names_lookup(VarNamesFn f) noexcept;
void set_note_runtime_error(NoteErrorFn f) noexcept;
void set_note_runtime_error_flag(NoteErrorFlagFn f) noexcept;
void set_trap(TrapFn f) noexcept;

// The prefix from FILE_PREFIX, or empty.
std::string file_prefix();
// Writes through WRITE_FILE when set; returns whether it was.
bool write_file(std::string_view path, std::string_view content);

}  // namespace quarbel_nls::host

/*
 * The FMU's resource locations, exported for the FMI entry points and generated code. The
 * classic build has functions of the same names (classic_runtime_support/qbx_simulation_util.h);
 * a program links one of the two, never both.
 */
#ifndef QUARBEL_SIMULATION_RUNTIME_FMU_RESOURCES_H
#define QUARBEL_SIMULATION_RUNTIME_FMU_RESOURCES_H

#include "quarbel_simulation_runtime/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The local path of an FMU resource location as a new text from the C allocator (released with
 * free), or NULL. NULL gives NULL. "file://authority/path" gives "/path" (NULL without a '/'
 * after the authority), "file:rest" gives "rest"; any other text containing "://" gives NULL, a
 * text without a scheme is the path itself. A leading '/' before a drive letter ("/C:/x") is
 * dropped, and the percent escapes are decoded.
 */
char* Quarbel_parseFmuResourcePath(const char* location);

/*
 * The file name that a resource URI stands for (the classic runtime's Quarbel_uriToFilename_impl),
 * resolved against the resources directory of the instance that the thread record belongs to.
 */
const char* Quarbel_fmuLoadResource(THREAD_DATA* td, const char* uri);

#ifdef __cplusplus
}
#endif

#endif

// What both plug-ins share besides the ABI (result codes and flag bits live there): the
// information strings, memory blocks handed to the host, and the progress callback.
#ifndef FRAME_PLUGIN_CONTRACT_H
#define FRAME_PLUGIN_CONTRACT_H

#include <stddef.h>
#include <stdint.h>

#include "frame/spi_abi.h"

// The four information strings of one plug-in: kind, name and version, file pattern,
// description of the pattern.
struct PluginInfoTable {
    const char *strings[4];
};

inline constexpr PluginInfoTable kToldrinInfo = {{
    "00AM",
    "toldrin - ver.0.03 (C) 2026 Fennick Works",
    "bind*.tbl",
    "[SS]Kaltrev Bind Archive  (bind*.tbl+dat)",
}};

inline constexpr PluginInfoTable kMaruskInfo = {{
    "00IN",
    "felvane - ver.0.04 (C) 2026 Fennick Works",
    "*.b16",
    "[SS]Kaltrev 16bit(640x224)  (*.B16)",
}};

// GetPluginInfo for one table. An index outside 0..3 (negative ones too) gives 0 and
// leaves the buffer alone. Otherwise the string is copied with its terminator and the
// answer is its length plus one. A buffer too small for that receives as much of the
// string as fits, still terminated, and the answer is the number of bytes written,
// terminator included; a buffer of no bytes receives nothing and the answer is 0.
int32_t copy_plugin_info(const PluginInfoTable &table, int32_t index, char *buffer, int32_t buffer_size);

// Reports progress to the host. Answers non-zero when the host asks to cancel; a null
// callback never cancels.
int report_progress(spi_progress progress, int32_t numerator, int32_t denominator, spi_user user_value);

// A memory block for the host, allocated with `flags` (zero-filled) and locked for
// filling. Answers SPI_OK with both outputs set, SPI_ALLOC_FAILED, or SPI_LOCK_FAILED
// after freeing the block; on failure nothing is left allocated.
spi_result alloc_locked_block(UINT flags, SIZE_T size, HLOCAL *handle, void **data);

// Unlocks and frees a block obtained from alloc_locked_block (failure paths).
void discard_block(HLOCAL handle);

#endif

// The checks made before libhdf5 opens a file that the readers read: libhdf5
// follows the superblock and its extension when it opens the file, the root
// group's name index at the first lookup, and a dataset's whole header when it
// opens the dataset, trusting what it finds (libhdf5 1.10.8 crashes on a
// damaged local heap of the root group and overflows a buffer on a datatype
// name without its end; 1.14.5 crashes on a damaged superblock extension).
#pragma once

#include <string>
#include <vector>

namespace veltrix {

// Before libhdf5 opens the file at `path`: its superblock, the driver
// information block and the superblock extension's header and messages; with
// libhdf5 1.10 also the root group's links (its symbol table, link messages or
// dense storage, as libhdf5 searches them), every link on the way to each of
// `names` that the root holds (soft links followed as libhdf5 follows them),
// and the header of the object each leads to. An HDF5 exception "the
// superblock is damaged: <what>", "the root group is damaged: <what>", "the
// group <path> is damaged: <what>" or "the header of <path> is damaged:
// <what>" for damage, and with libhdf5 1.10 "... cannot be checked: <what>"
// for what the checks do not read; check_file_extent's exception for a file
// shorter than its superblock says, cut short before or while the checks read
// it; nothing for a file that cannot be opened (libhdf5 then reports it as it
// does).
void check_file_before_open(const std::string& path, const std::vector<const char*>& names);

}  // namespace veltrix

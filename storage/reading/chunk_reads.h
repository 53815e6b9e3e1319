// The module's own read of a chunked dataset: each window of chunks planned
// (chunk_plan.h), the stored bytes fetched from HDF5's descriptor of the file
// and decoded on many threads (chunk_pipeline.h), the elements placed in the
// output and converted where the types differ (exact_conversion.h); the first
// chunk in row order that failed is reported.
#pragma once

#include <H5Cpp.h>

#include "storage/reading/dataset_storage.h"
#include "storage/reading/exact_conversion.h"
#include "storage/reading/file_extent.h"

namespace veltrix {

// Reads every chunk of `dataset`, whose chunks the module decodes
// (storage.chunks_decodable()), into `out` as `memory_type`, converted by
// `conversion` where it is given; without a memory type it places the stored
// elements, and with no output either it only checks the chunks. Errors as
// read_every_element's (dataset_reader.h), and HDF5 exceptions "chunk beyond
// 4 GiB in <name>" and "the file has no descriptor to read its chunks from".
void read_chunks(const H5::DataSet& dataset, const dataset_storage& storage, const file_extent& file,
                 const H5::DataType* memory_type, const exact_conversion* conversion, unsigned char* out);

}  // namespace veltrix

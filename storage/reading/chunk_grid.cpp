// A chunked dataset as the module reads it.
#include "storage/reading/chunk_grid.h"

namespace veltrix {

std::string chunk_name(const chunk_grid& grid, std::uint64_t c, const H5::DataSet& dataset) {
    std::string where = "chunk at row " + std::to_string(grid.first_row(c));
    if (grid.grid_cols > 1) {
        where += ", column " + std::to_string(grid.first_col(c));
    }
    return where + " of " + dataset.getObjName();
}

}  // namespace veltrix

// A generated set as an HRTF data set record with the built-in sets' header values, for writing
// it as a data set file.
#ifndef KYR_TOOLS_DATASET_FILE_H
#define KYR_TOOLS_DATASET_FILE_H

#include "KYRAudio_HRTFDataset.h"
#include "hrtf_pipeline.h"

namespace hrtf_tables
{
// The record points into `set`, which must outlive it.
HRTFDataSet makeDataSet(const BuiltSet& set);
} // namespace hrtf_tables

#endif

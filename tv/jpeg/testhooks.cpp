/*
 * Test-only setters that write straight into the state behind a parameter block: the coefficient
 * sink, the progressive scan counter, and the routine table refilled for a processor class.
 */
#include "tv/jpeg/testhooks.h"

#include "tv/jpeg/routines.h"
#include "tv/jpeg/state.h"

namespace tv::jpeg::testing {

void SetCoefficientSink(JPEG_PARAMS* params, CCoefficientSink* sink)
{
    params->Properties.State->m_coefficientSink = sink;
}

void SetProgressive(JPEG_PARAMS* params, bool progressive)
{
    params->Properties.State->m_progressiveScanCounter = progressive ? 1 : 0;
}

void SetProcessorClass(JPEG_PARAMS* params, DWORD processorClass)
{
    FillRoutineTable(params->Properties.State->m_routines, processorClass);
    params->Properties.ProcessorClass = processorClass;
}

} // namespace tv::jpeg::testing

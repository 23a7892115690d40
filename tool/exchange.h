/*
 * exchange.h -- spectool's import and export: spectra in and out of the exchange formats of
 * libvaravodededor_formats (formats/vvformats.h).
 */
#ifndef VORNVIEW_EXCHANGE_H
#define VORNVIEW_EXCHANGE_H

#include "tool/spectool.h"

namespace vornview {

void setupImport(CLI::App& app, Action& action);
void setupExport(CLI::App& app, Action& action);

} // namespace vornview

#endif

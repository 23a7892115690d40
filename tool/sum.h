/*
 * sum.h -- spectool's sum: adds spectra of one shape channel by channel into the new spectrum
 * OUT, saturating counts that do not fit; OUT appears only when complete, and an existing OUT
 * is replaced only with -force.
 */
#ifndef VORNVIEW_SUM_H
#define VORNVIEW_SUM_H

#include "tool/spectool.h"

namespace vornview {

void setupSum(CLI::App& app, Action& action);

} // namespace vornview

#endif

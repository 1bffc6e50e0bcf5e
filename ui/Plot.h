// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// QCustomPlot's header uses Qt's keyword macros, which this project turns off.
#ifndef signals
#define BRONTEL_UNDEF_KEYWORDS
#define signals Q_SIGNALS
#define slots Q_SLOTS
#define emit Q_EMIT
#define foreach Q_FOREACH
#endif
#include <qcustomplot.h>
#ifdef BRONTEL_UNDEF_KEYWORDS
#undef signals
#undef slots
#undef emit
#undef foreach
#undef BRONTEL_UNDEF_KEYWORDS
#endif

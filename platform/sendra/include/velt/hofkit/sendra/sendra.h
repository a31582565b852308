#ifndef VELT_HOFKIT_SENDRA_SENDRA_H
#define VELT_HOFKIT_SENDRA_SENDRA_H

#include "tovi/require_cxx17.h"

#include "velt/hofkit/sendra/byte_stream.h"
#include "velt/hofkit/sendra/connection_handler.h"
#include "velt/hofkit/sendra/connector.h"
#include "velt/hofkit/sendra/iproxy.h"
#include "velt/hofkit/sendra/istub.h"
#include "velt/hofkit/sendra/marshallers.h"
#include "velt/hofkit/sendra/runtime.h"

#endif

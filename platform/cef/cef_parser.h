// Our declaration of the engine's URL parser.
#pragma once

#include "platform/cef/cef_types.h"

// Splits a valid URL into its parts; false for a URL the engine rejects.
bool CefParseURL(const CefString& url, CefURLParts& parts);

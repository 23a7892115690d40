/*
 * kaperror.cpp -- store error codes, public status codes and their messages.
 */
#include "support/vornsupport.h"

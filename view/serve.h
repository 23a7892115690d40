// serve.h -- the spectrum server lives in serve/; spectool's command line reaches it here.
#include "serve/serve.h"

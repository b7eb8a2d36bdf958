#pragma once

/** The text of the model kit's operator list (python/aurivox_model/kit/model_operators.txt), built in.
    One list serves the plug-in, the tools and the kit's check, so they refuse the same models. */
extern const char* const modelOperatorListText;

// The "allow_upload" setting: whether the next start of the service takes uploads.
#pragma once

class JsonConfig;

// Off unless the setting is true (a boolean or the text "true").
bool UploadsAllowed(JsonConfig* config);
void StoreUploadsAllowed(JsonConfig* config, bool allowed);

// The "show_thumbnails" setting: whether the next start of the service makes thumbnails and previews.
#pragma once

class JsonConfig;

// On unless the setting is false (a boolean or the text "false").
bool ThumbnailsShown(JsonConfig* config);
void StoreThumbnailsShown(JsonConfig* config, bool shown);

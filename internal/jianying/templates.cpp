// The templates the draft documents start from: every value the editor reads and this
// program does not set is fixed here.
#include "internal/jianying/render.h"

namespace corvanta::jianying::detail {

// Render replaces canvas_config, fps, duration, name, id and tracks, and within materials the
// lists videos, audios, texts and speeds; everything else reaches the document with the value
// given here. Those four lists must stay, since fillList skips a key it cannot find, and without a
// materials object Render fails. The key order and one-space indentation used here do not show in
// the output, which is sorted and indented anew. The render test pins 45 material lists, 24 config
// members and 8 keyframe lists, so an edit to those groups needs its counts changed too.
const char* const contentTemplate = R"json({
 "canvas_config": {
  "height": 1080,
  "ratio": "original",
  "width": 1920
 },
 "color_space": 0,
 "config": {
  "adjust_max_index": 1,
  "attachment_info": [],
  "combination_max_index": 1,
  "export_range": null,
  "extract_audio_last_index": 1,
  "lyrics_recognition_id": "",
  "lyrics_sync": true,
  "lyrics_taskinfo": [],
  "maintrack_adsorb": true,
  "material_save_mode": 0,
  "multi_language_current": "none",
  "multi_language_list": [],
  "multi_language_main": "none",
  "multi_language_mode": "none",
  "original_sound_last_index": 1,
  "record_audio_last_index": 1,
  "sticker_max_index": 1,
  "subtitle_keywords_config": null,
  "subtitle_recognition_id": "",
  "subtitle_sync": true,
  "subtitle_taskinfo": [],
  "system_font_list": [],
  "video_mute": false,
  "zoom_info_params": null
 },
 "cover": null,
 "create_time": 0,
 "duration": 0,
 "extra_info": null,
 "fps": 30.0,
 "free_render_index_mode_on": false,
 "group_container": null,
 "id": "00000000-0000-4000-8000-000000000000",
 "keyframe_graph_list": [],
 "keyframes": {
  "adjusts": [],
  "audios": [],
  "effects": [],
  "filters": [],
  "handwrites": [],
  "stickers": [],
  "texts": [],
  "videos": []
 },
 "last_modified_platform": {
  "app_id": 3704,
  "app_source": "lv",
  "app_version": "5.9.0",
  "os": "windows"
 },
 "materials": {
  "ai_translates": [],
  "audio_balances": [],
  "audio_effects": [],
  "audio_fades": [],
  "audio_track_indexes": [],
  "audios": [],
  "beats": [],
  "canvases": [],
  "chromas": [],
  "color_curves": [],
  "digital_humans": [],
  "drafts": [],
  "effects": [],
  "flowers": [],
  "green_screens": [],
  "handwrites": [],
  "hsl": [],
  "images": [],
  "log_color_wheels": [],
  "loudnesses": [],
  "manual_deformations": [],
  "masks": [],
  "material_animations": [],
  "material_colors": [],
  "multi_language_refs": [],
  "placeholders": [],
  "plugin_effects": [],
  "primary_color_wheels": [],
  "realtime_denoises": [],
  "shapes": [],
  "smart_crops": [],
  "smart_relights": [],
  "sound_channel_mappings": [],
  "speeds": [],
  "stickers": [],
  "tail_leaders": [],
  "text_templates": [],
  "texts": [],
  "time_marks": [],
  "transitions": [],
  "video_effects": [],
  "video_trackings": [],
  "videos": [],
  "vocal_beautifys": [],
  "vocal_separations": []
 },
 "mutable_config": null,
 "name": "",
 "new_version": "110.0.0",
 "platform": {
  "app_id": 3704,
  "app_source": "lv",
  "app_version": "5.9.0",
  "os": "windows"
 },
 "relationships": [],
 "render_index_track_mode_on": false,
 "retouch_cover": null,
 "source": "default",
 "static_cover_image_path": "",
 "time_marks": null,
 "tracks": [],
 "update_time": 0,
 "version": 360000
})json";

// RenderMeta replaces the name, folder, root, id, cover and tm_duration, and adds tm_draft_create
// and tm_draft_modified, which are not listed here. The seven draft_materials groups have the
// types 0, 1, 2, 3, 6, 7 and 8 and stay empty, because the draft's materials are written only to
// the content document. draft_is_from_deeplink is the string "false" while the flags around it are
// real booleans; the render test reads it as a string, so keep the quotes. That test also expects
// seven material groups and four members in draft_enterprise_info.
const char* const metaTemplate = R"json({
 "cloud_package_completed_time": "",
 "draft_cloud_capcut_purchase_info": "",
 "draft_cloud_last_action_download": false,
 "draft_cloud_materials": [],
 "draft_cloud_purchase_info": "",
 "draft_cloud_template_id": "",
 "draft_cloud_tutorial_info": "",
 "draft_cloud_videocut_purchase_info": "",
 "draft_cover": "",
 "draft_deeplink_url": "",
 "draft_enterprise_info": {
  "draft_enterprise_extra": "",
  "draft_enterprise_id": "",
  "draft_enterprise_name": "",
  "enterprise_material": []
 },
 "draft_fold_path": "",
 "draft_id": "00000000-0000-4000-8000-000000000000",
 "draft_is_ai_packaging_used": false,
 "draft_is_ai_shorts": false,
 "draft_is_ai_translate": false,
 "draft_is_article_video_draft": false,
 "draft_is_from_deeplink": "false",
 "draft_is_invisible": false,
 "draft_materials": [
  {
   "type": 0,
   "value": []
  },
  {
   "type": 1,
   "value": []
  },
  {
   "type": 2,
   "value": []
  },
  {
   "type": 3,
   "value": []
  },
  {
   "type": 6,
   "value": []
  },
  {
   "type": 7,
   "value": []
  },
  {
   "type": 8,
   "value": []
  }
 ],
 "draft_materials_copied_info": [],
 "draft_name": "",
 "draft_new_version": "",
 "draft_removable_storage_device": "",
 "draft_root_path": "",
 "draft_segment_extra_info": [],
 "draft_type": "",
 "tm_draft_cloud_completed": "",
 "tm_draft_cloud_modified": 0,
 "tm_draft_removed": 0,
 "tm_duration": 0
})json";

}  // namespace corvanta::jianying::detail

export const x = "视频";

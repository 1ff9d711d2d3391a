export declare function startTheme(
  readStored: () => string | null,
  prefersLight: () => boolean,
): 'light' | 'dark'

import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { fetchMediaAccess } from './boot/media-base'
import { setMediaBaseUrl, setMediaToken } from './lib/media-url'
import { loadSubtitleFonts, subtitleFonts } from './lib/subtitle-fonts'
import './styles/main.css'
import * as bindings from './lib/bindings.gen'
import { usePreferencesStore } from './stores/preferences'

async function boot(): Promise<void> {
  const media = await fetchMediaAccess()
  setMediaBaseUrl(media.baseUrl)
  setMediaToken(media.token)

  const app = createApp(App)
  app.use(createPinia())
  app.use(createAppRouter())
  app.mount('#app')
  // The binding module on the page, so scripted checks of the running program call bound
  // services exactly as pages do.
  ;(window as unknown as { __corvantaBindings: typeof bindings }).__corvantaBindings = bindings
  // The subtitle-font loader the subtitle style controls share, for the same checks.
  ;(window as unknown as { __corvantaSubtitleFonts: unknown }).__corvantaSubtitleFonts = {
    load: loadSubtitleFonts,
    state: subtitleFonts,
  }

  const prefs = usePreferencesStore()
  await prefs.load()
  if (prefs.managed) void prefs.measureUsage()
}

void boot()

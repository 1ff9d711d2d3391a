import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { fetchMediaBaseUrl } from './boot/media-base'
import { setMediaBaseUrl } from './lib/media-url'
import './styles/main.css'
import * as bindings from './lib/bindings.gen'
import { usePreferencesStore } from './stores/preferences'

async function boot(): Promise<void> {
  setMediaBaseUrl(await fetchMediaBaseUrl())

  const app = createApp(App)
  app.use(createPinia())
  app.use(createAppRouter())
  app.mount('#app')
  // The binding module on the page, so scripted checks of the running program call bound
  // services exactly as pages do.
  ;(window as unknown as { __corvantaBindings: typeof bindings }).__corvantaBindings = bindings

  const prefs = usePreferencesStore()
  await prefs.load()
  if (prefs.managed) void prefs.measureUsage()
}

void boot()

import { createRouter, createWebHashHistory, type RouteLocationNormalized, type RouteRecordRaw } from 'vue-router'
import { NAV_SECTIONS } from './navigation'

declare module 'vue-router' {
  interface RouteMeta {
    title?: string
    group?: string
    description?: string
  }
}

const pageComponents: Record<string, () => Promise<unknown>> = {
  dashboard: () => import('@/pages/DashboardPage.vue'),
  tasks: () => import('@/pages/TasksPage.vue'),
  materials: () => import('@/pages/MaterialsView.vue'),
  'frame-templates': () => import('@/pages/FrameTemplatesView.vue'),
  help: () => import('@/pages/HelpPage.vue'),
}

const navRoutes: RouteRecordRaw[] = NAV_SECTIONS.flatMap((section) =>
  section.pages.map((page) => ({
    path: page.path.slice(1),
    name: page.name,
    component: pageComponents[page.name],
    meta: { title: page.title, group: section.title, description: page.description },
  })),
)

export const routes: RouteRecordRaw[] = [
  {
    path: '/',
    component: () => import('@/layouts/AppFrame.vue'),
    children: [
      { path: '', redirect: { name: 'dashboard' } },
      ...navRoutes,
      {
        path: 'tasks/:id/console',
        name: 'clip-console',
        component: () => import('@/pages/ClipConsolePage.vue'),
        props: (route) => ({ taskId: Number(route.params.id) }),
        meta: { title: '剪辑控制台', group: '工作区' },
      },
      {
        path: 'frame-templates/:id/edit',
        name: 'frame-template-editor',
        component: () => import('@/pages/FrameTemplateEditorView.vue'),
        props: (route) => ({ id: String(route.params.id) }),
        meta: { title: '编辑模板', group: '后期制作' },
      },
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: '/dashboard' },
]

export const DEFAULT_TITLE = 'Corvanta · 创作工作台'

/** Pages that stay alive between visits and come back at the scroll position the user left. */
export const KEEPS_SCROLL: ReadonlySet<string> = new Set(['dashboard', 'tasks', 'materials', 'help'])

/**
 * Whether a navigation brings the page area to the top: every one does, except one that shows
 * a page keeping its scroll position (also when only its query changes).
 */
export function scrollsToTop(to: Pick<RouteLocationNormalized, 'name'>): boolean {
  return !KEEPS_SCROLL.has(String(to.name ?? ''))
}

export function createAppRouter() {
  const router = createRouter({
    history: createWebHashHistory(),
    routes,
    scrollBehavior: (to) => (scrollsToTop(to) ? { top: 0, left: 0 } : false),
  })
  router.afterEach((to) => {
    document.title = to.meta.title ? `${to.meta.title} · Corvanta` : DEFAULT_TITLE
  })
  return router
}

/** The side bar's sections and pages, in order. */
import type { Component } from 'vue'
import { CircleHelp, Clapperboard, FolderOpen, Frame, LayoutDashboard } from 'lucide-vue-next'

export interface NavPage {
  title: string
  path: string
  name: string
  description: string
  icon: Component
}

export interface NavSection {
  title: string
  pages: NavPage[]
}

export const NAV_SECTIONS: NavSection[] = [
  {
    title: '工作区',
    pages: [
      { title: '工作台', path: '/dashboard', name: 'dashboard', description: '创作入口、资产概览与实时 AI 任务流', icon: LayoutDashboard },
      { title: '任务中心', path: '/tasks', name: 'tasks', description: '管理智能剪辑任务与成片，随时查看进度与预览', icon: Clapperboard },
    ],
  },
  {
    title: '素材中心',
    pages: [{ title: '素材库', path: '/materials', name: 'materials', description: '原片、解说与直播统一入库并追踪解析状态', icon: FolderOpen }],
  },
  {
    title: '后期包装',
    pages: [{ title: '框架模板库', path: '/frame-templates', name: 'frame-templates', description: '设备与创意边框预设，实时调节外框与标题', icon: Frame }],
  },
  {
    title: '帮助与支持',
    pages: [{ title: '帮助中心', path: '/help', name: 'help', description: '视频与图文教程，快速上手Corvanta', icon: CircleHelp }],
  },
]

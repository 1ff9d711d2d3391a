/** The membership state of the page: the user's membership and the plans on sale. */
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { Membership } from '@/lib/bindings.gen'
import { isMember, memberLabel, type MembershipInfo, type Plan, type UpgradePreview } from '@/lib/account/commerce'

export const useMembershipStore = defineStore('membership', () => {
  const info = ref<MembershipInfo | null>(null)
  const loading = ref(false)

  const member = computed(() => isMember(info.value))
  const label = computed(() => memberLabel(info.value))

  /** Errors go to the caller. */
  async function loadInfo(): Promise<void> {
    loading.value = true
    try {
      info.value = (await Membership.GetInfo()) as MembershipInfo
    } finally {
      loading.value = false
    }
  }

  function clearInfo(): void {
    info.value = null
  }

  async function loadPlans(): Promise<Plan[]> {
    const plans = ((await Membership.GetPlans()) as Plan[] | null) ?? []
    return plans.filter((p) => p)
  }

  function preview(priceId: number): Promise<UpgradePreview> {
    return Membership.GetUpgradePreview(priceId) as Promise<UpgradePreview>
  }

  return { info, loading, member, label, loadInfo, clearInfo, loadPlans, preview }
})

/** The two legal texts shown from the registration form. */

export interface LegalText {
  title: string
  date: string
  sections: { heading: string; body: string }[]
}

export const AGREEMENT: LegalText = {
  title: 'Corvanta 用户服务协议',
  date: '更新日期：2026年1月1日',
  sections: [
    { heading: '一、特别提示', body: '在注册和使用 Corvanta 前，请仔细阅读本协议。完成注册即表示你已阅读并同意本协议的全部内容。' },
    { heading: '二、账号注册与安全', body: '你应使用本人手机号注册并妥善保管密码。因保管不善造成的损失由你自行承担；发现账号被盗用请及时联系我们。' },
    { heading: '三、服务内容与 AI 创作', body: 'Corvanta 提供素材管理、智能剪辑与后期包装等服务。AI 生成内容可能存在偏差，请在发布前自行审核。' },
    { heading: '四、内容合规与法律责任', body: '你上传、生成和发布的内容须遵守法律法规，不得侵害他人合法权益。违规内容产生的责任由发布者承担。' },
    { heading: '五、外部素材与商业授权', body: '使用第三方素材时，你应确保已获得相应授权；商业用途须取得权利人的商业许可。' },
    { heading: '六、积分与计费', body: '部分功能按积分计费，消耗标准以页面展示为准。积分充值后不支持退款，会员赠送积分随会员时长到期。' },
    { heading: '七、免责声明', body: '因不可抗力、网络故障或第三方原因导致的服务中断，我们将尽力修复，但不承担由此造成的间接损失。' },
  ],
}

export const PRIVACY: LegalText = {
  title: 'Corvanta 隐私保护政策',
  date: '更新日期：2026年1月1日',
  sections: [
    { heading: '一、我们收集的信息', body: '为提供服务，我们会收集你的手机号、昵称、头像选择以及使用服务时产生的任务与素材信息。' },
    { heading: '二、信息的使用', body: '收集的信息仅用于账号管理、服务提供、安全保障与体验改进，不会用于与服务无关的用途。' },
    { heading: '三、存储与安全', body: '你的信息存储在境内服务器，我们采用加密传输与访问控制等措施保护信息安全。' },
    { heading: '四、共享与披露', body: '除法律法规要求或取得你的同意外，我们不会向第三方共享或披露你的个人信息。' },
    { heading: '五、你的权利', body: '你可以查询、更正或删除个人信息，也可以注销账号；相关请求可通过在线客服提交。' },
    { heading: '六、未成年人保护', body: '未满十八周岁的用户应在监护人同意和指导下使用本服务。' },
    { heading: '七、政策更新', body: '本政策更新时，我们会在应用内显著位置提示；继续使用即表示你同意更新后的政策。' },
  ],
}

// The three runtime scripts of every scene page: layout math, the motion-subtitle runtime
// and the scene runtime (start-up, readiness and seeking).
#include "internal/post/render/scene.h"

namespace corvanta::post::render {

const char* const kSceneLayoutJS = R"JS((function(){
function positionTokens(value){
  var w=String(value||'').trim().split(/\s+/).filter(Boolean).slice(0,2);
  if(w.length===0)return {x:'50%',y:'50%'};
  if(w.length===1){var a=w[0].toLowerCase();return (a==='top'||a==='bottom')?{x:'50%',y:w[0]}:{x:w[0],y:'50%'};}
  var f=w[0].toLowerCase(),s=w[1].toLowerCase();
  if(f==='top'||f==='bottom'||s==='left'||s==='right')return {x:w[1],y:w[0]};
  return {x:w[0],y:w[1]};
}
function positionOffset(token,free){
  var t=String(token).trim().toLowerCase();
  if(t==='left'||t==='top')return 0;
  if(t==='center')return free/2;
  if(t==='right'||t==='bottom')return free;
  if(/%$/.test(t)){var p=parseFloat(t);return isFinite(p)?free*p/100:free/2;}
  var n=parseFloat(t);return isFinite(n)?n:free/2;
}
function fitRect(box,natural,fit,position){
  var vw=natural.width>0?natural.width:box.width,vh=natural.height>0?natural.height:box.height;
  var f=String(fit||'cover').toLowerCase(),w,h,sx=box.width/vw,sy=box.height/vh;
  if(f==='cover'){var s=Math.max(sx,sy);w=vw*s;h=vh*s;}
  else if(f==='contain'){var c=Math.min(sx,sy);w=vw*c;h=vh*c;}
  else if(f==='none'){w=vw;h=vh;}
  else if(f==='scale-down'){var d=Math.min(1,Math.min(sx,sy));w=vw*d;h=vh*d;}
  else {w=box.width;h=box.height;}
  var t=positionTokens(position);
  return {x:box.x+positionOffset(t.x,box.width-w),y:box.y+positionOffset(t.y,box.height-h),width:w,height:h};
}
function designSpace(natural,content){
  var short=Math.min(natural.width,natural.height);if(!(short>0))short=1;
  var k=1080/short,dw=natural.width*k,dh=natural.height*k;
  return {width:dw,height:dh,scaleX:content.width/dw,scaleY:content.height/dh};
}
function positionVars(position,positionY,width,height){
  var y=Math.min(100,Math.max(0,Number(positionY)||0)),off=height*y/100,lower=height*0.30,side=width*0.04;
  var r={align:'flex-end',justify:'center',pt:0,pb:off,pl:side,pr:side,text:'center'};
  switch(position){
    case 'top':case 'customize':r.align='flex-start';r.pt=off;r.pb=0;break;
    case 'center':r.align='center';r.pb=0;break;
    case 'lower':r.pb=lower;break;
    case 'left':r.align='center';r.justify='flex-start';r.pb=0;r.text='left';break;
    case 'right':r.align='center';r.justify='flex-end';r.pb=0;r.text='right';break;
  }
  return r;
}
window.__POST_LAYOUT_MATH__={positionTokens:positionTokens,positionOffset:positionOffset,fitRect:fitRect,designSpace:designSpace,positionVars:positionVars};
})();)JS";

// Draws subtitles in design units on a root that is scaled to the page inside a clipping layer. A
// 1920x1080 video covering a 1080x1920 slot has scale 1.778, so the root is 607.5x1080 units. The
// preset must be registered under presetId before mount, which throws otherwise. mount lays out
// before calling preset.mount, so the preset finds real sizes in ctx.layout. seek lays out again
// before the preset draws, because the template may have moved or resized the slot. Without a
// mounted subtitle, layout, seek and destroy do nothing, while view still works, since
// __POST_VISIBLE__ depends on it.
const char* const kSceneSubtitleJS = R"JS((function(){
var M=window.__POST_LAYOUT_MATH__;
var C=window.__MOTION_COMMON__=window.__MOTION_COMMON__||{};
window.__MOTION_SUBTITLES__=window.__MOTION_SUBTITLES__||{};
C.strokeShadow=function(style){
  var out=[],w=Math.round(Number(style.strokeWidth)||0);
  if(w>0&&style.strokeColor){for(var i=1;i<=Math.min(w,6);i++){var c=style.strokeColor;
    out.push('0 0 '+i+'px '+c,i+'px 0 '+c,(-i)+'px 0 '+c,'0 '+i+'px '+c,'0 '+(-i)+'px '+c);}}
  var fx=style.effects||[];
  if(fx.indexOf('shadow')>=0)out.push('2px 4px 6px rgba(0,0,0,0.55)');
  if(fx.indexOf('glow')>=0)out.push('0 0 16px rgba(129,140,248,0.9)');
  return out.join(',');
};
C.applyStyle=function(box,style,fontFamily){
  var size=Math.max(1,Number(style.size)||64),em=Number(style.emRatio)>0?Number(style.emRatio):1;
  var s=box.style;s.fontFamily=fontFamily;s.fontSize=(size*em)+'px';s.lineHeight=size+'px';
  s.fontWeight=String(style.fontWeight||400);s.color=style.color||'#ffffff';
  var sh=C.strokeShadow(style);s.textShadow=sh||'none';
  if(style.bgColor){s.background=style.bgColor;s.padding='0.1em 0.35em';s.margin='-0.1em -0.35em';s.borderRadius='0.2em';}
};
C.createCue=function(root,cue,ctx){
  var outer=document.createElement('div');
  outer.style.cssText='position:absolute;inset:0;display:flex;align-items:var(--post-align);justify-content:var(--post-justify);'+
    'padding:var(--post-pt) var(--post-pr) var(--post-pb) var(--post-pl);text-align:var(--post-text-align);box-sizing:border-box;';
  var box=document.createElement('div');
  box.style.cssText='display:inline-flex;align-items:flex-end;gap:0;max-width:100%;white-space:pre;';
  C.applyStyle(box,ctx.style||{},ctx.fontFamily);
  var units=(cue.units||[]).map(function(u){var sp=document.createElement('span');sp.textContent=u.text;
    sp.style.display='inline-block';sp.style.transformOrigin='50% 100%';box.appendChild(sp);return {unit:u,el:sp};});
  outer.appendChild(box);root.appendChild(outer);
  return {cue:cue,outer:outer,box:box,units:units};
};
var state=null,last=null;
// Where the video's picture is drawn (content) and which part of it shows (clip), in page
// pixels: the slot's fit and position, then every ancestor that hides its overflow.
function view(v,scene){
  var cs=getComputedStyle(v),r=v.getBoundingClientRect();
  var nat={width:v.videoWidth||(scene.videoSize&&scene.videoSize.width)||Math.round(r.width)||1,
           height:v.videoHeight||(scene.videoSize&&scene.videoSize.height)||Math.round(r.height)||1};
  var fit=(v.tagName==='VIDEO'&&cs.objectFit)||(scene.slot&&scene.slot.fit)||'cover';
  var bl=parseFloat(cs.borderLeftWidth)||0,bt=parseFloat(cs.borderTopWidth)||0,pl=parseFloat(cs.paddingLeft)||0,pt=parseFloat(cs.paddingTop)||0;
  var br=parseFloat(cs.borderRightWidth)||0,bb=parseFloat(cs.borderBottomWidth)||0,pr=parseFloat(cs.paddingRight)||0,pb=parseFloat(cs.paddingBottom)||0;
  var cbox={x:r.left+bl+pl,y:r.top+bt+pt,width:r.width-bl-br-pl-pr,height:r.height-bt-bb-pt-pb};
  var content=M.fitRect(cbox,nat,fit,cs.objectPosition);
  var clip={x1:Math.max(content.x,cbox.x),y1:Math.max(content.y,cbox.y),x2:Math.min(content.x+content.width,cbox.x+cbox.width),y2:Math.min(content.y+content.height,cbox.y+cbox.height)};
  for(var p=v.parentElement;p&&p!==document.documentElement;p=p.parentElement){
    var ps=getComputedStyle(p);if(!/hidden|clip|scroll|auto/.test(ps.overflow+ps.overflowX+ps.overflowY))continue;
    var pr2=p.getBoundingClientRect(),l=pr2.left+(parseFloat(ps.borderLeftWidth)||0),t=pr2.top+(parseFloat(ps.borderTopWidth)||0);
    clip.x1=Math.max(clip.x1,l);clip.y1=Math.max(clip.y1,t);clip.x2=Math.min(clip.x2,l+p.clientWidth);clip.y2=Math.min(clip.y2,t+p.clientHeight);
  }
  return {nat:nat,cbox:cbox,content:content,clip:clip};
}
function layout(){
  if(!state)return;
  var w=view(state.video,state.scene),nat=w.nat,content=w.content,clip=w.clip;
  var ds=M.designSpace(nat,content),L=state.clipLayer.style;
  if(clip.x2<=clip.x1||clip.y2<=clip.y1){L.display='none';return;}
  L.display='block';L.left=clip.x1+'px';L.top=clip.y1+'px';L.width=(clip.x2-clip.x1)+'px';L.height=(clip.y2-clip.y1)+'px';
  // The subtitles are laid out over the part of the picture that shows, in the design space's
  // units: where the slot crops the video, a line placed at its bottom stays whole and in view.
  var dw=(clip.x2-clip.x1)/ds.scaleX,dh=(clip.y2-clip.y1)/ds.scaleY;
  var R=state.root.style;R.left='0px';R.top='0px';R.width=dw+'px';R.height=dh+'px';
  R.transform='scale('+ds.scaleX+','+ds.scaleY+')';
  var sub=state.scene.subtitle,pv=M.positionVars(sub.position,sub.positionY,dw,dh);
  R.setProperty('--post-align',pv.align);R.setProperty('--post-justify',pv.justify);R.setProperty('--post-pt',pv.pt+'px');
  R.setProperty('--post-pb',pv.pb+'px');R.setProperty('--post-pl',pv.pl+'px');R.setProperty('--post-pr',pv.pr+'px');
  R.setProperty('--post-text-align',pv.text);
  state.ctx.layout.width=dw;state.ctx.layout.height=dh;
  var st=sub.style||{},size=Math.max(1,Number(st.size)||64);
  last={videoSize:nat,slot:w.cbox,content:content,clip:clip,design:{width:dw,height:dh},scaleX:ds.scaleX,scaleY:ds.scaleY,
    offsetX:0,offsetY:0,fontPx:size*(Number(st.emRatio)>0?Number(st.emRatio):1),lineHeight:size};
}
window.__POST_LAYOUT__=function(){return last;};
window.__POST_SUBTITLE__={
  mount:function(scene,video){
    var sub=scene.subtitle;if(!sub||!sub.presetId||sub.position==='none')return;
    var preset=window.__MOTION_SUBTITLES__[sub.presetId];
    if(!preset)throw new Error('动效字幕预设未注册: '+sub.presetId);
    var clipLayer=document.createElement('div');
    clipLayer.style.cssText='position:fixed;overflow:hidden;pointer-events:none;z-index:2147483647;';
    clipLayer.style.borderRadius=getComputedStyle(video).borderRadius;
    var root=document.createElement('div');root.style.cssText='position:absolute;left:0;top:0;transform-origin:0 0;';
    clipLayer.appendChild(root);document.body.appendChild(clipLayer);
    var ctx={cues:sub.cues||[],style:sub.style||{},params:sub.params||{},layout:{x:0,y:0,width:0,height:0},
      fontFamily:sub.fontUrl?'"PostSubtitleFont", sans-serif':'sans-serif'};
    state={scene:scene,video:video,clipLayer:clipLayer,root:root,ctx:ctx,inst:null};
    layout();state.inst=preset.mount(root,ctx)||{};
  },
  seek:function(t){if(!state)return;layout();if(state.inst&&typeof state.inst.seek==='function')state.inst.seek(t);},
  destroy:function(){if(!state)return;if(state.inst&&typeof state.inst.destroy==='function')state.inst.destroy();
    state.clipLayer.remove();state=null;},
  layout:layout,
  view:view
};
})();)JS";

// start mounts the video, waits with time limits for video, template, fonts and images, then picks
// one entry: renderFrame, else seek, else timelines, else plain CSS animations. Choosing after the
// wait lets templates define these late. The preset script runs before the subtitle mount, which
// looks the preset up, and readiness follows a finished seek to 0. A seek sets video, template,
// animations, then subtitles, because subtitle layout measures where the template left the slot.
// At 30 fps, t=1.25 calls renderFrame with floor(37.5+0.5)=38. The video target stays 1 ms inside
// a known duration: t=10 in a 10 s video becomes 9.999.
const char* const kSceneRuntimeJS = R"JS((function(){
var scene=window.__POST_SCENE__||{},fps=scene.fps||30,duration=scene.duration||0;
var C=window.__MOTION_COMMON__=window.__MOTION_COMMON__||{};
C.clamp=function(x,a,b){return Math.min(b,Math.max(a,x));};
C.easeOutExpo=function(t){return t>=1?1:1-Math.pow(2,-10*t);};
C.easeInExpo=function(t){return t<=0?0:Math.pow(2,10*t-10);};
C.springSamples=function(k,d,n){var x=0,v=0,out=[];for(var i=0;i<n;i++){v+=(-k*(x-1)-d*v)/60;x+=v/60;out.push(x);}
  if(out.length)out[out.length-1]=1;return out;};
window.__POST_READY__=false;
var video=null,entry='css';
function frames2(){return new Promise(function(r){requestAnimationFrame(function(){requestAnimationFrame(function(){r();});});});}
function sleep(ms){return new Promise(function(r){setTimeout(r,ms);});}
function placeholder(like){var d=document.createElement('div');
  d.style.cssText='width:100%;height:100%;display:block;background:linear-gradient(135deg,#1f2937,#0b0d12 55%,#3b1f4e);';
  if(like){d.className=like.className;d.style.cssText+=like.style.cssText;}return d;}
function fitOf(f){f=String(f||'');return f==='stretch'?'fill':(f||'cover');}
function styleVideo(v,fit){v.muted=true;v.playsInline=true;v.setAttribute('playsinline','');v.preload='auto';
  v.style.width='100%';v.style.height='100%';v.style.display='block';v.style.objectFit=fitOf(fit);v.style.background='#000';}
function mountVideo(){
  var slot=scene.slot||{},sel=slot.selector||'[data-slot="video"]',mode=slot.mode||'slot',el=null;
  if(mode==='slot'){
    try{el=document.querySelector(sel);}catch(e){el=null;}
    if(!el)throw new Error('模板视频槽位缺失: '+sel);
    var v;
    if(el.tagName==='IMG'){
      var cs=getComputedStyle(el);v=document.createElement('video');v.className=el.className;v.style.cssText=el.style.cssText;
      var own=cs.objectFit==='fill'?'':cs.objectFit;
      styleVideo(v,slot.fit||own);v.style.borderRadius=cs.borderRadius;v.style.boxShadow=cs.boxShadow;v.style.filter=cs.filter;
      v.style.objectPosition=cs.objectPosition;el.replaceWith(v);
    }else if(el.tagName==='VIDEO'){v=el;styleVideo(v,slot.fit);}
    else{v=document.createElement('video');styleVideo(v,slot.fit);el.appendChild(v);}
    video=v;
  }else{
    var ph=document.createElement('div');ph.style.cssText='position:fixed;inset:0;z-index:0;';document.body.appendChild(ph);
    var fv=document.createElement('video');styleVideo(fv,slot.fit);fv.style.position='fixed';fv.style.inset='0';fv.style.zIndex='0';
    document.body.appendChild(fv);video=fv;
  }
  if(scene.video){video.src=scene.video;}
  else{var p=placeholder(video);p.style.width=video.style.width;p.style.height=video.style.height;
    if(video.style.position)p.style.position=video.style.position;p.style.inset=video.style.inset;
    video.replaceWith(p);video=p;}
}
function waitVideo(){
  if(!video||video.tagName!=='VIDEO'||!scene.video)return Promise.resolve();
  return new Promise(function(resolve){
    var done=false;function end(){if(!done){done=true;resolve();}}
    video.addEventListener('error',function(){window.__POST_ERROR__='视频加载失败';end();});
    function meta(){if(!duration&&isFinite(video.duration))duration=video.duration;try{video.pause();}catch(e){}end();}
    if(video.readyState>=1)meta();else video.addEventListener('loadedmetadata',meta);
    setTimeout(end,8000);
  });
}
function waitTemplate(){return new Promise(function(resolve){var t0=Date.now();(function poll(){
  if(window.__MOTION_READY__===true||(window.__timelines&&Object.keys(window.__timelines).length)||
     typeof window.renderFrame==='function'||typeof window.seek==='function'||Date.now()-t0>=2000)return resolve();
  setTimeout(poll,100);})();});}
function waitFonts(){return Promise.race([document.fonts?document.fonts.ready:Promise.resolve(),sleep(3000)]);}
function waitImages(){return Promise.all(Array.prototype.map.call(document.images,function(img){
  if(img.complete)return Promise.resolve();
  return Promise.race([new Promise(function(r){img.addEventListener('load',r);img.addEventListener('error',r);}),sleep(1500)]);}));}
window.__POST_SEEK__=async function(t){
  if(video&&video.tagName==='VIDEO'&&scene.video&&typeof video.currentTime==='number'){
    // 1 ms past t: a time on a picture's first instant is rounded either way on its path to
    // the decoder, which then shows the picture before it; past it, the picture due at t shows.
    var at=t+0.001,target=isFinite(video.duration)&&video.duration>0?C.clamp(at,0,Math.max(0,video.duration-0.001)):at;
    if(Math.abs(video.currentTime-target)>0.0005){
      await new Promise(function(r){var timer=setTimeout(r,2000);
        video.addEventListener('seeked',function(){clearTimeout(timer);r();},{once:true});
        try{video.currentTime=target;}catch(e){clearTimeout(timer);r();}});
    }
    await frames2();
  }
  var inputs=scene.templateInputs||{};
  if(entry==='renderFrame')await window.renderFrame(Math.floor(t*fps+0.5),inputs);
  else if(entry==='seek')await window.seek(t,inputs);
  else if(entry==='timeline'){for(var k in window.__timelines){var tl=window.__timelines[k];
    if(tl&&typeof tl.pause==='function'&&typeof tl.seek==='function'){tl.pause();tl.seek(t,false);}}}
  try{document.getAnimations().forEach(function(a){try{a.pause();a.currentTime=t*1000;}catch(e){}});}catch(e){}
  if(window.__POST_SUBTITLE__)window.__POST_SUBTITLE__.seek(t);
  await frames2();
};
// The part of the video's picture that shows, as fractions of its width and height.
window.__POST_VISIBLE__=function(){
  if(!video||!window.__POST_SUBTITLE__||!window.__POST_SUBTITLE__.view)return null;
  var w=window.__POST_SUBTITLE__.view(video,scene),c=w.content,k=w.clip;
  if(!(c.width>0&&c.height>0))return null;
  return {x:(k.x1-c.x)/c.width,y:(k.y1-c.y)/c.height,width:Math.max(0,k.x2-k.x1)/c.width,height:Math.max(0,k.y2-k.y1)/c.height};
};
window.__POST_DESTROY__=function(){if(window.__POST_SUBTITLE__)window.__POST_SUBTITLE__.destroy();if(video)video.remove();};
async function start(){
  try{
    var sub=scene.subtitle;
    if(sub&&sub.fontUrl){var st=document.createElement('style');
      st.textContent='@font-face{font-family:"PostSubtitleFont";src:url("'+String(sub.fontUrl).replace(/"/g,'%22')+'");font-display:block;}';
      document.head.appendChild(st);}
    var fr=document.createElement('style');
    fr.textContent='*,*::before,*::after{animation-play-state:paused !important;-webkit-animation-play-state:paused !important;}';
    document.head.appendChild(fr);
    var slot=scene.slot||{};
    if((slot.mode||'slot')==='slot'&&slot.background){var bg=getComputedStyle(document.body).backgroundColor;
      if(bg==='transparent'||bg==='rgba(0, 0, 0, 0)')document.documentElement.style.background=slot.background;}
    mountVideo();
    await waitVideo();
    await Promise.all([waitTemplate(),waitFonts(),waitImages()]);
    if(typeof window.renderFrame==='function')entry='renderFrame';
    else if(typeof window.seek==='function')entry='seek';
    else if(window.__timelines&&Object.keys(window.__timelines).length)entry='timeline';
    var r=video.getBoundingClientRect();window.__POST_SLOT__={x:r.left,y:r.top,width:r.width,height:r.height};
    if(sub&&sub.presetJs){var s=document.createElement('script');s.textContent=sub.presetJs;document.body.appendChild(s);}
    if(window.__POST_SUBTITLE__)window.__POST_SUBTITLE__.mount(scene,video);
    await window.__POST_SEEK__(0);
    window.__POST_READY__=true;
  }catch(e){window.__POST_ERROR__=(e&&e.message)||String(e);window.__POST_READY__=false;}
}
if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',function(){setTimeout(start,0);});
else setTimeout(start,0);
})();)JS";

}  // namespace corvanta::post::render

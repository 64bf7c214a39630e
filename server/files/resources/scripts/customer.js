/*
 * Fendrel's page script, loaded by every listing page right after jQuery.
 *
 * On a phone (a viewport of 600 CSS px or less) it adds a viewport tag and
 * one style block whose rules all sit in @media (max-width: 600px): the same
 * page and the same links, laid out as one row per entry. Wide screens see
 * no change. It also holds the page's own controls in a toolbar above the
 * table: the upload buttons and the new-folder form (offerUpload, which
 * loads upload.js: resumable uploads by tus-js-client, whole folders), the
 * zip link (offerZip) and, in a
 * folder with pictures or videos, the picture view (offerGallery, which loads
 * gallery.js).
 *
 * Its texts and the listing's fixed texts are shown in the first of the
 * browser's languages that has a table in messages, English otherwise.
 *
 * Everything hangs off one object, window.fendrel. An error in any step
 * leaves the page as the server sent it.
 */
(function (window, document) {
  'use strict';

  // Texts the visitor reads, one table per language with the same keys; a
  // new language is one more table. The listing page's own texts (name to
  // folder) are the server's, which writes them in Chinese: translatePage
  // puts them in the visitor's language.
  var messages = {
    zh: {
      upload: '上传文件',
      uploadWaiting: '等待上传',
      uploading: '正在上传…',
      uploadDone: '上传完成',
      uploadFailed: '上传失败',
      uploadStatus: {
        400: '文件名不可用',
        401: '需要访问密码',
        403: '不允许上传到这里',
        409: '目录不存在',
        413: '文件超过剩余空间',
        503: '同时上传的文件太多，请稍后再试',
        507: '磁盘空间不足'
      },
      uploadRetrying: '连接中断，正在重试…',
      uploadAll: '全部',
      uploadFolder: '上传文件夹',
      newFolder: '新建文件夹',
      newFolderName: '文件夹名称',
      newFolderCreate: '创建',
      newFolderStatus: {
        400: '文件夹名不可用',
        401: '需要访问密码',
        403: '不允许在这里新建文件夹',
        405: '已有同名的文件或文件夹',
        409: '目录不存在',
        507: '磁盘空间不足'
      },
      newFolderFailed: '新建文件夹失败',
      zip: '打包下载',
      gridView: '图片视图',
      listView: '列表视图',
      download: '下载原图',
      close: '关闭',
      zoom: '缩放',
      previous: '上一张',
      next: '下一张',
      pictureFailed: '图片无法显示',
      name: '文件名称',
      modified: '修改时间',
      type: '文件类型',
      size: '文件大小',
      up: '..返回上级',
      folder: 'Folder',
      denied: '无访问权限！',
      feedback: '意见建议',
      provider: '外网共享插件提供商'
    },
    en: {
      upload: 'Upload files',
      uploadWaiting: 'Waiting',
      uploading: 'Uploading…',
      uploadDone: 'Uploaded',
      uploadFailed: 'Upload failed',
      uploadStatus: {
        400: 'This file name cannot be used',
        401: 'A password is needed',
        403: 'Uploads are not allowed here',
        409: 'The folder does not exist',
        413: 'Larger than the free disk space',
        503: 'Too many uploads at once, please try again later',
        507: 'Not enough disk space'
      },
      uploadRetrying: 'Connection lost, trying again…',
      uploadAll: 'All',
      uploadFolder: 'Upload folder',
      newFolder: 'New folder',
      newFolderName: 'Folder name',
      newFolderCreate: 'Create',
      newFolderStatus: {
        400: 'This folder name cannot be used',
        401: 'A password is needed',
        403: 'New folders are not allowed here',
        405: 'A file or folder of that name exists',
        409: 'The folder does not exist',
        507: 'Not enough disk space'
      },
      newFolderFailed: 'The folder could not be made',
      zip: 'Download as zip',
      gridView: 'Picture view',
      listView: 'List view',
      download: 'Download original',
      close: 'Close',
      zoom: 'Zoom',
      previous: 'Previous',
      next: 'Next',
      pictureFailed: 'The picture cannot be shown',
      name: 'Name',
      modified: 'Modified',
      type: 'Type',
      size: 'Size',
      up: '.. Up one level',
      folder: 'Folder',
      denied: 'Access denied!',
      feedback: 'Feedback',
      provider: 'Tunnel plugin provider'
    }
  };

  // The <html lang> of each table.
  var languageTags = { zh: 'zh-CN', en: 'en' };

  // The first of the browser's languages that has a table ("pt-BR" takes
  // "pt-br", then "pt"); English when none has.
  var chooseLanguage = function (preferred) {
    for (var i = 0; i < preferred.length; ++i) {
      var tag = String(preferred[i] || '').toLowerCase();
      if (messages.hasOwnProperty(tag))
        return tag;
      var primary = tag.split('-')[0];
      if (messages.hasOwnProperty(primary))
        return primary;
    }
    return 'en';
  };

  var navigator = window.navigator || {};
  var language = chooseLanguage(navigator.languages && navigator.languages.length ?
                                navigator.languages : [navigator.language || '']);
  var texts = messages[language];

  var phoneWidth = 600;

  // Phone rules first, then the toolbar's, which only apply once a control
  // is in it (the toolbar stays hidden while empty).
  var css = [
    '@media (max-width: ' + phoneWidth + 'px) {',
    '  body { margin: 0; -webkit-text-size-adjust: 100%; text-size-adjust: 100%; }',
    // The page's 800 px column and its header banner.
    '  body > center > div { width: auto !important; }',
    '  body > center > div > div:first-child { height: auto !important; }',
    '  body > center > div > div:first-child img { display: block; width: 100%; height: auto; }',
    // The bottom banner keeps its 8:1 shape at any width.
    '  body > center iframe { display: block; width: 100% !important; height: auto !important;',
    '    aspect-ratio: 8 / 1; }',
    // One row per entry: the name on a line of its own, date and size below.
    '  table.file-content, table.file-content tbody { display: block; width: 100%; }',
    '  table.file-content { text-align: left; }',
    '  table.file-content tr { display: flex; flex-wrap: wrap; align-items: baseline;',
    '    border-bottom: 1px dashed #dedede; }',
    '  table.file-content tr.header { display: none; }',
    '  table.file-content td { display: block; box-sizing: border-box; min-width: 0; height: auto;',
    '    line-height: 1.4; border: none; padding: 0 8px; font-size: 16px; }',
    '  table.file-content td:first-child { flex: 1 0 100%; }',
    '  table.file-content td:nth-child(3) { display: none; }',
    '  table.file-content td:nth-child(2), table.file-content td:nth-child(4) {',
    '    font-size: 14px; color: #666; padding-bottom: 8px; text-align: left; }',
    '  table.file-content td:nth-child(4) { margin-left: auto; text-align: right; }',
    // The icon stays beside the first line of a long name.
    '  table.file-content td a { display: flex; align-items: flex-start; box-sizing: border-box;',
    '    min-height: 44px; padding: 10px 0 6px; line-height: 24px;',
    '    overflow-wrap: anywhere; word-break: break-word; }',
    '  table.file-content td a img.icon { flex: none; margin-top: 4px; }',
    '  body > center > div > div:last-child a { display: inline-block; padding: 12px 6px; font-size: 14px; }',
    '}',
    '#fx-toolbar { display: none; text-align: right; margin: 0 0 5px; }',
    '#fx-toolbar.fx-filled { display: block; }',
    '#fx-uploads { text-align: left; margin: 0 0 5px; font-size: 14px; }',
    '#fx-uploads .fx-upload-row { display: flex; align-items: center; gap: 8px; padding: 3px 0; }',
    '#fx-uploads .fx-upload-name { flex: 1 1 auto; min-width: 0; overflow-wrap: anywhere; }',
    '#fx-uploads progress { flex: 0 0 160px; }',
    '#fx-uploads .fx-upload-result { flex: 0 0 auto; }',
    '#fx-uploads .fx-upload-failed .fx-upload-result { color: #c00; }',
    '#fx-upload-all { display: flex; align-items: center; gap: 8px; margin: 0 0 5px; font-size: 14px; }',
    '#fx-upload-all progress { flex: 1 1 auto; }',
    '#fx-new-folder-form { text-align: right; margin: 0 0 5px; }',
    '#fx-new-folder-form input { font-size: 16px; padding: 4px; }',
    '#fx-new-folder-result { color: #c00; margin-left: 6px; }',
    'body.fx-dragging { outline: 3px dashed #69c; outline-offset: -3px; }',
    '#fx-toolbar .fx-control { display: inline-block; margin-left: 6px; padding: 4px 12px;',
    '  font-size: 14px; line-height: 20px; color: #333; background: #f4f4f4;',
    '  border: 1px solid #ccc; border-radius: 3px; text-decoration: none; cursor: pointer; }',
    '@media (max-width: ' + phoneWidth + 'px) {',
    '  #fx-toolbar.fx-filled { display: flex; flex-wrap: wrap; gap: 8px; padding: 8px; margin: 0; }',
    '  #fx-toolbar .fx-control { flex: 1 1 auto; margin: 0; min-height: 44px; padding: 10px 12px;',
    '    font-size: 16px; text-align: center; box-sizing: border-box; }',
    '  #fx-uploads { padding: 0 8px; font-size: 16px; }',
    '  #fx-uploads .fx-upload-row { flex-wrap: wrap; }',
    '  #fx-uploads progress { flex: 1 1 100%; order: 3; height: 16px; }',
    '  #fx-upload-all { padding: 0 8px; font-size: 16px; }',
    '  #fx-new-folder-form { display: flex; gap: 8px; padding: 0 8px 8px; }',
    '  #fx-new-folder-form input { flex: 1 1 auto; min-width: 0; min-height: 44px; box-sizing: border-box; }',
    '  #fx-new-folder-form button { min-height: 44px; padding: 0 16px; font-size: 16px; }',
    '}'
  ].join('\n');

  var fendrel = {
    messages: messages,
    language: language,
    texts: texts,
    phoneWidth: phoneWidth,
    chooseLanguage: chooseLanguage
  };

  // The language shown, for screen readers and the browser's own tools.
  fendrel.setLanguageTag = function setLanguageTag() {
    document.documentElement.setAttribute('lang', languageTags[language] || language);
  };

  // The listing's header row, its "up" link, the folders' type, a refused
  // folder and the links under the page in the visitor's language; texts
  // the server did not write stay.
  fendrel.translatePage = function translatePage() {
    var $ = window.jQuery;
    var server = messages.zh;
    var replace = function (element, key) {
      var $element = $(element);
      if ($.trim($element.text()) === server[key])
        $element.text(texts[key]);
    };
    var columns = ['name', 'modified', 'type', 'size'];
    $('table.file-content tr.header td').each(function (i) {
      if (i < columns.length)
        replace(this, columns[i]);
    });
    $('table.file-content a[title="Up"]').each(function () { replace(this, 'up'); });
    $('table.file-content tr:not(.header) td:nth-child(3)').each(function () {
      replace(this, 'folder');
    });
    $('table.file-content td[colspan]').each(function () { replace(this, 'denied'); });
    $('body > center > div > div:last-child a').each(function () {
      replace(this, 'feedback');
      replace(this, 'provider');
    });
  };

  // A phone before the viewport tag exists lays the page out 980 px wide,
  // but its screen tells the real width. No user-agent sniffing.
  fendrel.isNarrow = function isNarrow() {
    var screenWidth = window.screen && window.screen.width ? window.screen.width : Infinity;
    var viewWidth = window.innerWidth || Infinity;
    return Math.min(screenWidth, viewWidth) <= phoneWidth;
  };

  // Whether the style block is in place (added now or before).
  fendrel.addStyle = function addStyle() {
    if (document.getElementById('fx-style'))
      return true;
    var style = document.createElement('style');
    style.id = 'fx-style';
    style.appendChild(document.createTextNode(css));
    (document.head || document.getElementsByTagName('head')[0]).appendChild(style);
    return true;
  };

  fendrel.addViewport = function addViewport() {
    if (document.querySelector('meta[name="viewport"]'))
      return;
    var meta = document.createElement('meta');
    meta.name = 'viewport';
    meta.content = 'width=device-width, initial-scale=1';
    (document.head || document.getElementsByTagName('head')[0]).appendChild(meta);
  };

  // The folder this page lists, always ending in "/".
  fendrel.folderUrl = function folderUrl() {
    var path = window.location.pathname;
    return path.charAt(path.length - 1) === '/' ? path : path + '/';
  };

  // The toolbar above the table, made on first use; hidden while empty.
  fendrel.toolbar = function toolbar() {
    var $ = window.jQuery;
    var $bar = $('#fx-toolbar');
    if (!$bar.length) {
      $bar = $('<div id="fx-toolbar"></div>');
      $('table.file-content').first().before($bar);
    }
    return $bar;
  };

  // Puts a control (an element with the class fx-control) into the toolbar
  // and shows the toolbar.
  fendrel.addControl = function addControl(control) {
    var $ = window.jQuery;
    return fendrel.toolbar().append($(control).addClass('fx-control')).addClass('fx-filled');
  };

  // Upload: a "上传文件" button (id fx-upload) when an OPTIONS request to
  // folderUrl() allows PUT, a "上传文件夹" button (id fx-upload-folder) where
  // the browser can pick folders, and a "新建文件夹" button (id fx-new-folder).
  // Files and folders can be dropped on the page as well. Each file gets a
  // row with a progress bar and its result, all of them one bar more; the
  // page reloads once all are done.
  fendrel.offerUpload = function offerUpload() {
    if (!window.XMLHttpRequest || !('upload' in new window.XMLHttpRequest()))
      return;
    var folder = fendrel.folderUrl();
    var probe = new window.XMLHttpRequest();
    probe.open('OPTIONS', folder);
    probe.onload = function () {
      var allow = probe.getResponseHeader('Allow') || '';
      if (probe.status === 204 && /(^|[\s,])PUT(\s|,|$)/.test(allow))
        fendrel.loadScript(fendrel.uploadScript, function () {
          if (fendrel.showUpload)
            fendrel.safely(function () { fendrel.showUpload(folder); });
        });
    };
    probe.send();
  };

  // The upload controls live in a script of their own, loaded only where
  // uploads are on; it loads the resumable uploader on the first upload.
  fendrel.uploadScript = '/_internal_/scripts/upload.js';

  // Adds the script at `url` once; `done` runs when it has loaded or failed.
  fendrel.loadScript = function loadScript(url, done) {
    fendrel.scripts = fendrel.scripts || {};
    var state = fendrel.scripts[url];
    if (state && state.settled) {
      fendrel.safely(done);
      return;
    }
    if (state) {
      state.waiting.push(done);
      return;
    }
    state = fendrel.scripts[url] = { settled: false, waiting: [done] };
    var script = document.createElement('script');
    script.onload = script.onerror = function () {
      state.settled = true;
      for (var i = 0; i < state.waiting.length; i += 1)
        fendrel.safely(state.waiting[i]);
      state.waiting = [];
    };
    script.src = url;
    (document.head || document.getElementsByTagName('head')[0]).appendChild(script);
  };

  // Zip download: a "打包下载" link (id fx-zip) to folderUrl() + '?zip'. The
  // server names the file and streams the archive; a plain link is enough.
  fendrel.offerZip = function offerZip() {
    if (document.getElementById('fx-zip'))
      return;
    var link = document.createElement('a');
    link.id = 'fx-zip';
    link.href = fendrel.folderUrl() + '?zip';
    link.appendChild(document.createTextNode(texts.zip));
    fendrel.addControl(link);
  };

  // What the server makes thumbnails of, by the name's extension.
  var pictureTypes = ['jpg', 'jpeg', 'jpe', 'png', 'gif', 'webp', 'tif', 'tiff', 'heic', 'heif', 'avif'];
  var videoTypes = ['mp4', 'm4v', 'mov', 'mkv', 'webm', 'avi', '3gp', 'ogv'];

  // 'picture', 'video', or '' for any other name.
  fendrel.mediaKind = function mediaKind(name) {
    var dot = name.lastIndexOf('.');
    var type = dot < 0 ? '' : name.substring(dot + 1).toLowerCase();
    for (var i = 0; i < pictureTypes.length; ++i) {
      if (pictureTypes[i] === type)
        return 'picture';
    }
    for (var j = 0; j < videoTypes.length; ++j) {
      if (videoTypes[j] === type)
        return 'video';
    }
    return '';
  };

  // Picture view: gallery.js, loaded only when a row links to a picture or
  // a video.
  fendrel.offerGallery = function offerGallery() {
    var links = document.querySelectorAll('table.file-content td a');
    for (var i = 0; i < links.length; ++i) {
      if (fendrel.mediaKind(links[i].textContent.replace(/^\s+|\s+$/g, ''))) {
        var script = document.createElement('script');
        script.src = '/_internal_/scripts/gallery.js';
        document.getElementsByTagName('head')[0].appendChild(script);
        return;
      }
    }
  };

  // Runs one step; a failure stays inside it.
  fendrel.safely = function safely(step) {
    try {
      return step();
    } catch (e) {
      return undefined;
    }
  };

  window.fendrel = fendrel;

  // Right away, in the head, so the first paint already has the phone
  // layout. The viewport tag only follows its style: a phone-width viewport
  // without the phone rules would scroll sideways. The style goes in on wide
  // screens too (its rules apply to none of them), so a window made narrow
  // later gets the phone layout as well.
  fendrel.safely(fendrel.setLanguageTag);
  if (fendrel.safely(fendrel.addStyle) && fendrel.safely(fendrel.isNarrow))
    fendrel.safely(fendrel.addViewport);

  if (window.jQuery) {
    window.jQuery(function () {
      fendrel.safely(fendrel.translatePage);
      fendrel.safely(fendrel.toolbar);
      fendrel.safely(fendrel.offerUpload);
      fendrel.safely(fendrel.offerZip);
      fendrel.safely(fendrel.offerGallery);
    });
  }
})(window, document);

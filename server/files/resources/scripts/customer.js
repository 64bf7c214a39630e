/*
 * Fendrel's page script, loaded by every listing page right after jQuery.
 *
 * On a phone (a viewport of 600 CSS px or less) it adds a viewport tag and
 * one style block whose rules all sit in @media (max-width: 600px): the same
 * page and the same links, laid out as one row per entry. Wide screens see
 * no change. It also holds the page's own controls in a toolbar above the
 * table: the upload button (offerUpload) and the zip link (offerZip).
 *
 * Everything hangs off one object, window.fendrel. An error in any step
 * leaves the page as the server sent it.
 */
(function (window, document) {
  'use strict';

  // Texts the visitor reads.
  var texts = {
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
      507: '磁盘空间不足'
    },
    zip: '打包下载'
  };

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
    '}'
  ].join('\n');

  var fendrel = {
    texts: texts,
    phoneWidth: phoneWidth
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
  // folderUrl() allows PUT; files can be dropped on the page as well. Each
  // file gets a row with a progress bar and its result; the page reloads
  // once all are done.
  fendrel.offerUpload = function offerUpload() {
    if (!window.XMLHttpRequest || !('upload' in new window.XMLHttpRequest()))
      return;
    var folder = fendrel.folderUrl();
    var probe = new window.XMLHttpRequest();
    probe.open('OPTIONS', folder);
    probe.onload = function () {
      var allow = probe.getResponseHeader('Allow') || '';
      if (probe.status === 204 && /(^|[\s,])PUT(\s|,|$)/.test(allow))
        fendrel.safely(function () { fendrel.showUpload(folder); });
    };
    probe.send();
  };

  fendrel.showUpload = function showUpload(folder) {
    var $ = window.jQuery;
    var $input = $('<input type="file" multiple id="fx-upload-input">').css('display', 'none');
    var $button = $('<a href="#" id="fx-upload"></a>').text(texts.upload);
    $button.on('click', function (event) {
      event.preventDefault();
      $input[0].click();
    });
    $input.on('change', function () {
      var files = this.files;
      if (files && files.length)
        fendrel.uploadFiles(folder, files);
      this.value = '';
    });
    fendrel.addControl($button);
    fendrel.toolbar().append($input);

    // Files dropped anywhere on the page (desktop browsers).
    var carriesFiles = function (event) {
      var types = event.originalEvent.dataTransfer && event.originalEvent.dataTransfer.types;
      return types && $.inArray('Files', $.makeArray(types)) >= 0;
    };
    $(document).on('dragover', function (event) {
      if (!carriesFiles(event))
        return;
      event.preventDefault();
      event.originalEvent.dataTransfer.dropEffect = 'copy';
      $('body').addClass('fx-dragging');
    }).on('dragleave', function (event) {
      if (!event.originalEvent.relatedTarget)
        $('body').removeClass('fx-dragging');
    }).on('drop', function (event) {
      $('body').removeClass('fx-dragging');
      var transfer = event.originalEvent.dataTransfer;
      if (!transfer || !transfer.files || !transfer.files.length)
        return;
      event.preventDefault();
      fendrel.uploadFiles(folder, transfer.files);
    });
  };

  // What a refusal means to the visitor.
  fendrel.uploadResult = function uploadResult(status) {
    return texts.uploadStatus[status] || texts.uploadFailed + ' (' + status + ')';
  };

  // One file after the other, each in its own row.
  fendrel.uploadFiles = function uploadFiles(folder, files) {
    var $ = window.jQuery;
    var $list = $('#fx-uploads');
    if (!$list.length) {
      $list = $('<div id="fx-uploads"></div>');
      fendrel.toolbar().after($list);
    }
    var queue = [];
    $.each(files, function (i, file) {
      var $row = $('<div class="fx-upload-row"></div>');
      $('<span class="fx-upload-name"></span>').text(file.name).appendTo($row);
      $('<progress max="100" value="0"></progress>').appendTo($row);
      $('<span class="fx-upload-result"></span>').text(texts.uploadWaiting).appendTo($row);
      $list.append($row);
      queue.push({ file: file, row: $row });
    });
    fendrel.uploadsPending = (fendrel.uploadsPending || 0) + queue.length;
    var failed = false;
    var next = function () {
      var item = queue.shift();
      if (!item)
        return;
      fendrel.uploadOne(folder, item.file, item.row, function (ok) {
        failed = failed || !ok;
        fendrel.uploadsPending -= 1;
        if (fendrel.uploadsPending === 0) {
          // A failure stays readable a while before the listing comes back.
          window.setTimeout(function () { window.location.reload(); },
                            failed ? fendrel.reloadAfterFailure : fendrel.reloadAfterSuccess);
        }
        next();
      });
    };
    next();
  };

  fendrel.reloadAfterSuccess = 1000;
  fendrel.reloadAfterFailure = 5000;

  fendrel.uploadOne = function uploadOne(folder, file, $row, done) {
    var $bar = $row.find('progress');
    var $result = $row.find('.fx-upload-result');
    var request = new window.XMLHttpRequest();
    request.open('PUT', folder + encodeURIComponent(file.name));
    request.upload.onprogress = function (event) {
      if (event.lengthComputable && event.total > 0)
        $bar.attr('value', Math.floor(event.loaded * 100 / event.total));
    };
    request.onload = function () {
      var ok = request.status === 201;
      if (ok)
        $bar.attr('value', 100);
      $row.addClass(ok ? 'fx-upload-ok' : 'fx-upload-failed');
      $result.text(ok ? texts.uploadDone : fendrel.uploadResult(request.status));
      done(ok);
    };
    request.onerror = request.onabort = function () {
      $row.addClass('fx-upload-failed');
      $result.text(texts.uploadFailed);
      done(false);
    };
    $result.text(texts.uploading);
    request.send(file);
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
  if (fendrel.safely(fendrel.addStyle) && fendrel.safely(fendrel.isNarrow))
    fendrel.safely(fendrel.addViewport);

  if (window.jQuery) {
    window.jQuery(function () {
      fendrel.safely(fendrel.toolbar);
      fendrel.safely(fendrel.offerUpload);
      fendrel.safely(fendrel.offerZip);
    });
  }
})(window, document);

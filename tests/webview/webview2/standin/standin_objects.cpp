// The stand-in's small objects: settings, HTTP headers, resource requests and
// responses, deferrals and the args of every event it raises. Verdicts the
// host puts into an args object go straight into its event's record, until
// the event is finished; after that they no longer count (as in the engine,
// where a verdict set after the handler returned without a deferral is lost).
#include <shlwapi.h>

#include <algorithm>
#include <cwctype>

#include "standin_internal.hpp"

namespace standin {
namespace {

// Implements the COM objects a host receives from the simulated engine: settings, headers,
// requests, responses, deferrals, certificates and event args. Args derived from VerdictArgs share
// a PendingEvent with the engine, and what the host sets goes to that event until it is finished;
// the simpler args only carry copied values. A deferral raises the event's open count when made
// and lowers it through Complete(). The make_ functions at the end are the way in for other code,
// and read_response() copies a host's answer into the event record. Header names compare without
// regard to case throughout.
bool same_name(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return towlower(x) == towlower(y); });
}

// Writes a getter and setter pair for one flag. The setter reduces a BOOL to a real bool, so after
// putting 5 the getter answers 1. Changes take effect in the shared record at once.
#define STANDIN_BOOL(Name, field)                                             \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {                \
    if (!value) return E_POINTER;                                             \
    *value = view_->settings.field;                                           \
    return S_OK;                                                              \
  }                                                                           \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                 \
    view_->settings.field = value != FALSE;                                   \
    return S_OK;                                                              \
  }

// Holds no values itself: each property reads and writes the settings inside the shared WebView
// record, so two settings objects for one record agree.
class SettingsObject final : public Com<ICoreWebView2Settings6> {
 public:
  explicit SettingsObject(std::shared_ptr<WebView> view) : view_(std::move(view)) {}
  STANDIN_BOOL(IsScriptEnabled, script_enabled)
  STANDIN_BOOL(IsWebMessageEnabled, web_message_enabled)
  STANDIN_BOOL(AreDefaultScriptDialogsEnabled, default_script_dialogs_enabled)
  STANDIN_BOOL(IsStatusBarEnabled, status_bar_enabled)
  STANDIN_BOOL(AreDevToolsEnabled, dev_tools_enabled)
  STANDIN_BOOL(AreDefaultContextMenusEnabled, default_context_menus_enabled)
  STANDIN_BOOL(AreHostObjectsAllowed, host_objects_allowed)
  STANDIN_BOOL(IsZoomControlEnabled, zoom_control_enabled)
  STANDIN_BOOL(IsBuiltInErrorPageEnabled, built_in_error_page_enabled)
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override { return out_string(view_->settings.user_agent, value); }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
    // A std::wstring cannot be assigned from a null pointer, so null is refused and the earlier
    // user agent stays.
    if (!value) return E_INVALIDARG;
    view_->settings.user_agent = value;
    return S_OK;
  }
  STANDIN_BOOL(AreBrowserAcceleratorKeysEnabled, browser_accelerator_keys_enabled)
  STANDIN_BOOL(IsPasswordAutosaveEnabled, password_autosave_enabled)
  STANDIN_BOOL(IsGeneralAutofillEnabled, general_autofill_enabled)
  STANDIN_BOOL(IsPinchZoomEnabled, pinch_zoom_enabled)
  STANDIN_BOOL(IsSwipeNavigationEnabled, swipe_navigation_enabled)

 protected:
  std::vector<const IID*> iids() const override {
    // The interfaces form one inheritance chain, so a single pointer serves them all. A version
    // missing from this list would be answered with E_NOINTERFACE even though its methods exist.
    return {&IID_ICoreWebView2Settings,  &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
            &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6};
  }

 private:
  // Shared ownership keeps the record valid for as long as the host holds the settings object.
  std::shared_ptr<WebView> view_;
};
#undef STANDIN_BOOL

using HeaderList = std::vector<Header>;

// Walks its own copy of the headers, so changing the collection during a walk neither moves nor
// invalidates it. It starts on the first header, so no MoveNext() is needed before the first read.
class HeaderIterator final : public Com<ICoreWebView2HttpHeadersCollectionIterator> {
 public:
  explicit HeaderIterator(HeaderList headers) : headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    if (!name || !value) return E_POINTER;
    // Past the end, or on an empty list, the call fails and leaves both outputs untouched. On
    // success the caller owns two separate strings and must free each.
    if (at_ >= headers_.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
    *name = task_string(headers_[at_].name);
    *value = task_string(headers_[at_].value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
    if (!has) return E_POINTER;
    *has = at_ < headers_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
    if (!has) return E_POINTER;
    // The position stops at the list size. With two headers the first call moves to 1 and answers
    // true, the second moves to 2 and answers false, and further calls stay at 2.
    if (at_ < headers_.size()) ++at_;
    *has = at_ < headers_.size();
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2HttpHeadersCollectionIterator}; }

 private:
  HeaderList headers_;
  // Ranges from 0 to the list size, where the size itself means there is no current header.
  std::size_t at_ = 0;
};

// "Name: value" lines, separated by CR LF or LF.
HeaderList parse_headers(const std::wstring& text) {
  HeaderList list;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(L'\n', start);
    // The last line may come without a line break; it then runs to the end of the text.
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    // Lines are split at LF only, so the CR of a CR LF pair is still attached and would end up in
    // the value.
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    // Only the first colon separates, so "Host: a:80" gives the name "Host" and the value "a:80".
    const auto colon = line.find(L':');
    // Lines without a colon, blank ones included, are skipped without an error. Spaces are trimmed
    // only at the start of the value.
    if (colon != std::wstring::npos) {
      std::wstring value = line.substr(colon + 1);
      while (!value.empty() && value.front() == L' ') value.erase(value.begin());
      list.push_back({line.substr(0, colon), value});
    }
    // Steps over the LF. After an unterminated last line this is one past the text size, which
    // also ends the loop.
    start = end + 1;
  }
  return list;
}

// Answers the first header of that name in list order; further ones are reached through
// matching_headers(). When nothing matches, the output is set to null and the result is
// ERROR_NOT_FOUND.
HRESULT first_header(const HeaderList& list, LPCWSTR name, LPWSTR* value) {
  if (!name || !value) return E_POINTER;
  for (const auto& h : list) {
    if (same_name(h.name, name)) return out_string(h.value, value);
  }
  *value = nullptr;
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// Having no match is not an error here: the caller gets S_OK and an iterator that is already at
// its end.
HRESULT matching_headers(const HeaderList& list, LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) {
  if (!name || !out) return E_POINTER;
  // The matches are collected into a new list that the iterator then owns, in their original
  // order.
  HeaderList matching;
  for (const auto& h : list) {
    if (same_name(h.name, name)) matching.push_back(h);
  }
  *out = make<HeaderIterator>(std::move(matching)).copy();
  return S_OK;
}

// Reports through the output value, so an absent header is S_OK with FALSE, unlike first_header(),
// which fails for it.
HRESULT contains_header(const HeaderList& list, LPCWSTR name, BOOL* value) {
  if (!name || !value) return E_POINTER;
  *value = std::any_of(list.begin(), list.end(), [&](const Header& h) { return same_name(h.name, name); });
  return S_OK;
}

// The request's header collection. It can be edited: setting replaces a name, whereas the
// response's collection appends.
class RequestHeaders final : public Com<ICoreWebView2HttpRequestHeaders> {
 public:
  explicit RequestHeaders(HeaderList list) : list_(std::move(list)) {}
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override { return first_header(list_, name, value); }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** value) override {
    return matching_headers(list_, name, value);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override { return contains_header(list_, name, value); }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_INVALIDARG;
    // Earlier entries of the name go first, whatever their case, so that a single one remains.
    // With A: 1, B: 2 and a: 3, setting A to 9 leaves B: 2 and A: 9; the new entry goes to the
    // end.
    RemoveHeader(name);
    list_.push_back({name, value});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    if (!name) return E_INVALIDARG;
    // Removes all entries of the name and succeeds even when there were none, which SetHeader()
    // relies on for new names.
    std::erase_if(list_, [&](const Header& h) { return same_name(h.name, name); });
    return S_OK;
  }
  // The iterator gets a copy of the list, so headers set later do not show up in it.
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** value) override {
    if (!value) return E_POINTER;
    *value = make<HeaderIterator>(list_).copy();
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2HttpRequestHeaders}; }

 private:
  HeaderList list_;
};

// The response's header collection. Names may repeat, as several Set-Cookie headers must, so there
// is appending but no replacing.
class ResponseHeaders final : public Com<ICoreWebView2HttpResponseHeaders> {
 public:
  explicit ResponseHeaders(HeaderList list) : list_(std::move(list)) {}
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    if (!name || !value) return E_INVALIDARG;
    // Added after any header of the same name. GetHeader() therefore keeps answering the older
    // value, while GetHeaders() and the iterator show both.
    list_.push_back({name, value});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override { return contains_header(list_, name, value); }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override { return first_header(list_, name, value); }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** value) override {
    return matching_headers(list_, name, value);
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** value) override {
    if (!value) return E_POINTER;
    *value = make<HeaderIterator>(list_).copy();
    return S_OK;
  }
  const HeaderList& list() const { return list_; }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2HttpResponseHeaders}; }

 private:
  HeaderList list_;
};

// A resource request the host can read and change. The header text is parsed once, in the
// constructor; after that the header object is the only source for headers.
class RequestObject final : public Com<ICoreWebView2WebResourceRequest> {
 public:
  // Wrapping the content in a Ref takes a reference of its own, so the caller keeps its own
  // reference and still has to release it. A null stream means there is no body.
  RequestObject(std::wstring uri, std::wstring method, IStream* content, const std::wstring& headers)
      : uri_(std::move(uri)), method_(std::move(method)), content_(content),
        headers_(make<RequestHeaders>(parse_headers(headers))) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return out_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
    // Null is refused before the assignment, which would otherwise read through it; the old
    // address stays in place.
    if (!uri) return E_INVALIDARG;
    uri_ = uri;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return out_string(method_, method); }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
    if (!method) return E_INVALIDARG;
    method_ = method;
    return S_OK;
  }
  // Hands out the same stream with an added reference, not a clone, so readers share one read
  // position. Without a body the output is null and the call still succeeds.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    if (!content) return E_POINTER;
    *content = content_.copy();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    // The previous stream's reference is released by the assignment, and passing null removes the
    // body.
    content_ = Ref<IStream>(content);
    return S_OK;
  }
  // Each call gives the same collection object, so headers the host sets on it are still there at
  // the next call.
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    if (!headers) return E_POINTER;
    *headers = headers_.copy();
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2WebResourceRequest}; }

 private:
  std::wstring uri_;
  std::wstring method_;
  Ref<IStream> content_;
  Ref<RequestHeaders> headers_;
};

// A response, usually built for the host to answer a request with. Its contents stay changeable,
// and read_response() sees the values as they are when the event finishes.
class ResponseObject final : public Com<ICoreWebView2WebResourceResponse> {
 public:
  // Takes its own reference on the stream and parses the header text into a collection that the
  // host can append to later.
  ResponseObject(IStream* content, int status, std::wstring reason, const std::wstring& headers)
      : content_(content), status_(status), reason_(std::move(reason)),
        headers_(make<ResponseHeaders>(parse_headers(headers))) {}
  // Shares the stream and its position with the caller; whoever reads it first moves the position
  // for the next reader.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    if (!content) return E_POINTER;
    *content = content_.copy();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = Ref<IStream>(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
    // The host receives the live collection, so headers appended after this call still belong to
    // the response.
    if (!headers) return E_POINTER;
    *headers = headers_.copy();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    if (!status) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    // Any number is stored as given; this setter does no range check.
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override { return out_string(reason_, reason); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    // Null clears the phrase here, while the request's setters refuse it.
    reason_ = reason ? reason : L"";
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2WebResourceResponse}; }

 private:
  Ref<IStream> content_;
  int status_;
  std::wstring reason_;
  Ref<ResponseHeaders> headers_;
};

// One postponement of an event. While it is open the event is not finished, so the host's verdicts
// still count after its handler has returned.
class DeferralObject final : public Com<ICoreWebView2Deferral> {
 public:
  // Counted on creation, so the event already knows of the deferral when handlers_done() checks
  // the count after the handlers return. Only Complete() lowers the count; releasing the object
  // does not.
  explicit DeferralObject(EventPtr event) : event_(std::move(event)) { ++event_->open_deferrals; }
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (done_) return kIllegalCall;  // once per deferral
    // Set before the event is told, so that a repeated call is refused and one deferral can never
    // lower the count twice.
    done_ = true;
    deferral_completed(event_);
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2Deferral}; }

 private:
  // Keeps the event alive for as long as the host holds the deferral, even after its args object
  // is gone.
  EventPtr event_;
  bool done_ = false;
};

// The base of the args that carry a verdict: writes count until the event is
// finished.
template <class I>
class VerdictArgs : public Com<I> {
 public:
  explicit VerdictArgs(EventPtr event) : event_(std::move(event)) {}

 protected:
  // Gives derived classes the live record, not a copy. Reading it works at any time; writing
  // should go behind an open() check.
  EventRecord& record() { return event_->record; }
  // Depends on the finished flag and not on whether the handlers have returned, so a deferred
  // event still accepts verdicts.
  bool open() const { return !event_->record.finished; }
  HRESULT deferral(ICoreWebView2Deferral** out) {
    if (!out) return E_POINTER;
    // Once the event is finished nothing is left to postpone, so the request is refused and the
    // output is not touched.
    if (!open()) return kIllegalCall;
    // Stays set after the deferral completes, so the record shows that the host deferred at some
    // point.
    event_->record.deferred = true;
    *out = make<DeferralObject>(event_).copy();
    return S_OK;
  }
  // The member pointer selects which bool of the record is read, so one helper serves cancel,
  // handled and success alike.
  HRESULT get_flag(bool EventRecord::*field, BOOL* out) {
    if (!out) return E_POINTER;
    *out = event_->record.*field;
    return S_OK;
  }
  HRESULT put_flag(bool EventRecord::*field, BOOL value) {
    // A late write is dropped without an error: the host still gets S_OK, but the record keeps the
    // value it had when it was finished.
    if (open()) event_->record.*field = value != FALSE;
    return S_OK;
  }
  EventPtr event_;
};

// Args for the start of a navigation. Cancel is the one verdict, and it lives in the event record
// where the engine can read it after the handlers.
class NavigationStartingArgs final : public VerdictArgs<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(EventPtr e, bool user, bool redirected)
      : VerdictArgs(std::move(e)), user_(user), redirected_(redirected) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return out_string(record().uri, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = redirected_;
    return S_OK;
  }
  // Not simulated, so a host that asks for the request headers has to cope with E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return get_flag(&EventRecord::cancel, v); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return put_flag(&EventRecord::cancel, v); }
  // The id comes from the record. begin_event() does not fill it in, so the code raising the event
  // must set it before the host asks.
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override {
    if (!v) return E_POINTER;
    *v = record().navigation_id;
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2NavigationStartingEventArgs}; }

 private:
  bool user_;
  bool redirected_;
};

// Carries plain values fixed at creation and holds no event, because the host has no verdict to
// give here.
class ContentLoadingArgs final : public Com<ICoreWebView2ContentLoadingEventArgs> {
 public:
  ContentLoadingArgs(bool error_page, std::uint64_t navigation) : error_page_(error_page), navigation_(navigation) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = error_page_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override {
    if (!v) return E_POINTER;
    *v = navigation_;
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2ContentLoadingEventArgs}; }

 private:
  bool error_page_;
  std::uint64_t navigation_;
};

// Tells the host only whether the address change belongs to a new document; the new address itself
// is not part of these args.
class SourceChangedArgs final : public Com<ICoreWebView2SourceChangedEventArgs> {
 public:
  explicit SourceChangedArgs(bool new_document) : new_document_(new_document) {}
  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = new_document_;
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2SourceChangedEventArgs}; }

 private:
  bool new_document_;
};

// Carries the navigation id alone, so the host can match this event with the others of the same
// navigation.
class DomContentLoadedArgs final : public Com<ICoreWebView2DOMContentLoadedEventArgs> {
 public:
  explicit DomContentLoadedArgs(std::uint64_t navigation) : navigation_(navigation) {}
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override {
    if (!v) return E_POINTER;
    *v = navigation_;
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2DOMContentLoadedEventArgs}; }

 private:
  std::uint64_t navigation_;
};

// Has no setters. The VerdictArgs base is used for its access to the record, so the outcome is
// read live and must be in the record before the handlers are called.
class NavigationCompletedArgs final : public VerdictArgs<ICoreWebView2NavigationCompletedEventArgs2> {
 public:
  using VerdictArgs::VerdictArgs;
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* v) override { return get_flag(&EventRecord::success, v); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* v) override {
    if (!v) return E_POINTER;
    *v = record().web_error;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* v) override {
    if (!v) return E_POINTER;
    *v = record().navigation_id;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* v) override {
    if (!v) return E_POINTER;
    *v = record().http_status;
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override {
    // Both versions are listed because a host is handed the base interface by its handler and has
    // to query for the second one to reach the HTTP status.
    return {&IID_ICoreWebView2NavigationCompletedEventArgs, &IID_ICoreWebView2NavigationCompletedEventArgs2};
  }
};

// Args for a request the host may answer itself. The answer is kept on the event and not in this
// object, so it survives these args until finish() reads it.
class ResourceRequestedArgs final : public VerdictArgs<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceRequestedArgs(EventPtr e, Ref<ICoreWebView2WebResourceRequest> request)
      : VerdictArgs(std::move(e)), request_(std::move(request)) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    if (!out) return E_POINTER;
    *out = request_.copy();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    if (!out) return E_POINTER;
    *out = event_->response.copy();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // The last response set before the event finishes wins, and null withdraws an earlier one,
    // which leaves the request unanswered. finish() reads the response and then drops this
    // reference.
    if (open()) event_->response = Ref<ICoreWebView2WebResourceResponse>(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return deferral(out); }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* v) override {
    if (!v) return E_POINTER;
    *v = record().context;
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2WebResourceRequestedEventArgs}; }

 private:
  // The request is held here, so the host gets the same object on each call and sees its own
  // changes to it.
  Ref<ICoreWebView2WebResourceRequest> request_;
};

// A message posted by a page, in its JSON form and, if it was a string, also as plain text. The
// values are copied, so the object does not depend on the event.
class WebMessageArgs final : public Com<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // A null text pointer marks a message that was not a string. The pointer is read only in this
  // constructor, so the text need not outlive the call.
  WebMessageArgs(std::wstring source, std::wstring json, const std::wstring* text)
      : source_(std::move(source)), json_(std::move(json)), is_string_(text != nullptr), text_(text ? *text : L"") {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* v) override { return out_string(source_, v); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* v) override { return out_string(json_, v); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* v) override {
    if (!v) return E_POINTER;
    // A separate flag is needed because a page may post an empty string: that succeeds with empty
    // text, while a number or an object fails here.
    if (!is_string_) {
      *v = nullptr;
      return E_INVALIDARG;  // the page posted something other than a string
    }
    return out_string(text_, v);
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2WebMessageReceivedEventArgs}; }

 private:
  std::wstring source_;
  std::wstring json_;
  bool is_string_;
  std::wstring text_;
};

// Args for a page that wants to open a window. The host may supply a web view, mark the event
// handled, or defer while it creates one.
class NewWindowArgs final : public VerdictArgs<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(EventPtr e, bool user) : VerdictArgs(std::move(e)), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(record().uri, v); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
    if (open()) {
      // The args object owns a reference to the web view, whereas the record only notes whether
      // one is set. Setting a window and then null leaves new_window_set false.
      new_window_ = Ref<ICoreWebView2>(window);
      record().new_window_set = window != nullptr;
    }
    return S_OK;
  }
  // Still answers after the event is finished, so the code that follows the event can fetch the
  // window as long as it holds these args.
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override {
    if (!out) return E_POINTER;
    *out = new_window_.copy();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { return put_flag(&EventRecord::handled, v); }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return get_flag(&EventRecord::handled, v); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return deferral(out); }
  // Size and position wishes of the page are not simulated.
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2NewWindowRequestedEventArgs}; }

 private:
  bool user_;
  Ref<ICoreWebView2> new_window_;
};

// Args for a download about to start. Cancel, handled and the target path are all kept in the
// event record; the download operation object is not simulated.
class DownloadArgs final : public VerdictArgs<ICoreWebView2DownloadStartingEventArgs> {
 public:
  using VerdictArgs::VerdictArgs;
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return get_flag(&EventRecord::cancel, v); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return put_flag(&EventRecord::cancel, v); }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* v) override { return out_string(record().result_file_path, v); }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR v) override {
    // Null is refused at any time, even after the event is finished, while a valid path that comes
    // too late is ignored with S_OK.
    if (!v) return E_INVALIDARG;
    if (open()) record().result_file_path = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return get_flag(&EventRecord::handled, v); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { return put_flag(&EventRecord::handled, v); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return deferral(out); }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2DownloadStartingEventArgs}; }
};

// Args for a permission request. The kind and the user flag are fixed at creation; the state is
// the verdict and is kept in the record.
class PermissionArgs final : public VerdictArgs<ICoreWebView2PermissionRequestedEventArgs> {
 public:
  PermissionArgs(EventPtr e, COREWEBVIEW2_PERMISSION_KIND kind, bool user)
      : VerdictArgs(std::move(e)), kind_(kind), user_(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(record().uri, v); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* v) override {
    if (!v) return E_POINTER;
    *v = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* v) override {
    if (!v) return E_POINTER;
    *v = user_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* v) override {
    if (!v) return E_POINTER;
    *v = record().permission_state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE v) override {
    // Handlers run one after another on the same record, so the last state set before the event
    // finishes is the one that counts.
    if (open()) record().permission_state = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return deferral(out); }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2PermissionRequestedEventArgs}; }

 private:
  COREWEBVIEW2_PERMISSION_KIND kind_;
  bool user_;
};

// Args for a login prompt. Because the response object is not simulated, the host cannot supply
// credentials here and can only cancel or defer.
class BasicAuthArgs final : public VerdictArgs<ICoreWebView2BasicAuthenticationRequestedEventArgs> {
 public:
  using VerdictArgs::VerdictArgs;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(record().uri, v); }
  // The challenge is taken from the record's general detail text, so the code raising the event
  // has to put it there first.
  HRESULT STDMETHODCALLTYPE get_Challenge(LPWSTR* v) override { return out_string(record().detail, v); }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2BasicAuthenticationResponse**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* v) override { return get_flag(&EventRecord::cancel, v); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return put_flag(&EventRecord::cancel, v); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return deferral(out); }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2BasicAuthenticationRequestedEventArgs}; }
};

// Args for a script dialog such as alert or prompt. The host's answer consists of the accepted
// flag and the result text, both kept in the record.
class ScriptDialogArgs final : public VerdictArgs<ICoreWebView2ScriptDialogOpeningEventArgs> {
 public:
  ScriptDialogArgs(EventPtr e, COREWEBVIEW2_SCRIPT_DIALOG_KIND kind, std::wstring default_text)
      : VerdictArgs(std::move(e)), kind_(kind), default_text_(std::move(default_text)) {
    // Creating the args changes the record: the result starts as the default text, so a host that
    // accepts a prompt without setting a text answers with the default.
    record().result_text = default_text_;
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* v) override { return out_string(record().uri, v); }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND* v) override {
    if (!v) return E_POINTER;
    *v = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Message(LPWSTR* v) override { return out_string(record().detail, v); }
  HRESULT STDMETHODCALLTYPE Accept() override {
    // Accepting cannot be taken back. A host that does not want to accept simply never calls this.
    if (open()) record().accepted = true;
    return S_OK;
  }
  // Stays the text given at creation, even after the host has put a different result text.
  HRESULT STDMETHODCALLTYPE get_DefaultText(LPWSTR* v) override { return out_string(default_text_, v); }
  HRESULT STDMETHODCALLTYPE get_ResultText(LPWSTR* v) override { return out_string(record().result_text, v); }
  HRESULT STDMETHODCALLTYPE put_ResultText(LPCWSTR v) override {
    if (!v) return E_INVALIDARG;
    if (open()) record().result_text = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return deferral(out); }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2ScriptDialogOpeningEventArgs}; }

 private:
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind_;
  std::wstring default_text_;
};

// Describes a failed process from its kind alone; the reason and the exit code are derived from
// that kind, so they agree with each other.
class ProcessFailedArgs final : public Com<ICoreWebView2ProcessFailedEventArgs2> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* v) override {
    if (!v) return E_POINTER;
    *v = kind_;
    return S_OK;
  }
  // An unresponsive renderer is reported as such, and all other kinds count as a crash.
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* v) override {
    if (!v) return E_POINTER;
    *v = kind_ == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
             ? COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE
             : COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
    return S_OK;
  }
  // An unresponsive renderer gives 1. For the other kinds the cast keeps the bit pattern, so the
  // host reads the negative number -1073741819.
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* v) override {
    if (!v) return E_POINTER;
    *v = kind_ == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE ? 1 : static_cast<int>(0xC0000005);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* v) override { return out_string(L"", v); }
  HRESULT STDMETHODCALLTYPE get_FrameInfosForFailedProcess(ICoreWebView2FrameInfoCollection**) override {
    return E_NOTIMPL;
  }

 protected:
  // Lists the base version as well, so a host that queries for either one gets this object.
  std::vector<const IID*> iids() const override {
    return {&IID_ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs2};
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// Reports the end of the browser process. The exit kind is fixed to failed, so this object never
// describes a normal shutdown.
class BrowserExitedArgs final : public Com<ICoreWebView2BrowserProcessExitedEventArgs> {
 public:
  explicit BrowserExitedArgs(std::uint32_t pid) : pid_(pid) {}
  HRESULT STDMETHODCALLTYPE get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* v) override {
    if (!v) return E_POINTER;
    *v = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* v) override {
    if (!v) return E_POINTER;
    *v = pid_;
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2BrowserProcessExitedEventArgs}; }

 private:
  std::uint32_t pid_;
};

// Args for a key the host may claim before the page sees it. The key data is fixed at creation,
// and handled is the only verdict.
class AcceleratorArgs final : public VerdictArgs<ICoreWebView2AcceleratorKeyPressedEventArgs> {
 public:
  AcceleratorArgs(EventPtr e, COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key, INT lparam)
      : VerdictArgs(std::move(e)), kind_(kind), key_(key), lparam_(lparam) {}
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* v) override {
    if (!v) return E_POINTER;
    *v = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* v) override {
    if (!v) return E_POINTER;
    *v = key_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* v) override {
    if (!v) return E_POINTER;
    *v = lparam_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* v) override {
    if (!v) return E_POINTER;
    *v = {};
    // The repeat count is fixed at 1 and is not taken from the message value; only the fields
    // below are unpacked from it.
    v->RepeatCount = 1;
    // Follows the bit layout of a Windows key message: bits 16 to 23 hold the scan code, bit 24
    // the extended flag, bit 30 the earlier state and bit 31 the release. For 0x011D0001 this
    // gives scan code 0x1D, extended 1, was down 0 and released 0.
    v->ScanCode = (static_cast<UINT>(lparam_) >> 16) & 0xFF;
    v->IsExtendedKey = (lparam_ >> 24) & 1;
    v->WasKeyDown = (lparam_ >> 30) & 1;
    // A released key makes the value negative; the mask keeps just one bit of the shifted result,
    // so the flag is 1 and not -1.
    v->IsKeyReleased = (lparam_ >> 31) & 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* v) override { return get_flag(&EventRecord::handled, v); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { return put_flag(&EventRecord::handled, v); }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2AcceleratorKeyPressedEventArgs}; }

 private:
  COREWEBVIEW2_KEY_EVENT_KIND kind_;
  UINT key_;
  INT lparam_;
};

// A fixed list of strings for the host, used here for the certificate chain.
class StringCollection final : public Com<ICoreWebView2StringCollection> {
 public:
  explicit StringCollection(std::vector<std::wstring> items) : items_(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* v) override {
    if (!v) return E_POINTER;
    *v = static_cast<UINT32>(items_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, LPWSTR* v) override {
    if (!v) return E_POINTER;
    // The index is unsigned, so this one comparison covers all invalid values, and on an empty
    // list it refuses index 0 too.
    if (index >= items_.size()) return E_INVALIDARG;
    return out_string(items_[index], v);
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2StringCollection}; }

 private:
  std::vector<std::wstring> items_;
};

// The server's certificate as PEM: the first block is the certificate, the
// ones after it the issuers' chain.
class CertificateObject final : public Com<ICoreWebView2Certificate> {
 public:
  // Cuts the text into blocks, each with its begin and end markers. Text between blocks is
  // dropped, and a block without an end marker stops the scan, so only complete blocks are kept.
  explicit CertificateObject(const std::wstring& pem) {
    const std::wstring end_marker = L"-----END CERTIFICATE-----";
    std::size_t start = 0;
    while (true) {
      const auto begin = pem.find(L"-----BEGIN CERTIFICATE-----", start);
      if (begin == std::wstring::npos) break;
      const auto end = pem.find(end_marker, begin);
      if (end == std::wstring::npos) break;
      // The end marker is part of the block. With a begin at 0 and the 25-character end marker at
      // 100, the block is 125 characters long and the next search starts at 125.
      blocks_.push_back(pem.substr(begin, end + end_marker.size() - begin) + L"\n");
      start = end + end_marker.size();
    }
  }
  HRESULT STDMETHODCALLTYPE get_Subject(LPWSTR* v) override { return out_string(L"", v); }
  HRESULT STDMETHODCALLTYPE get_Issuer(LPWSTR* v) override { return out_string(L"", v); }
  // Nothing decodes the certificate, so the validity dates and the serial number are not
  // available.
  HRESULT STDMETHODCALLTYPE get_ValidFrom(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ValidTo(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DerEncodedSerialNumber(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DisplayName(LPWSTR* v) override { return out_string(L"", v); }
  HRESULT STDMETHODCALLTYPE ToPemEncoding(LPWSTR* v) override {
    // Without a complete block this succeeds with an empty string, because front() on an empty
    // vector is undefined.
    return out_string(blocks_.empty() ? std::wstring() : blocks_.front(), v);
  }
  HRESULT STDMETHODCALLTYPE get_PemEncodedIssuerCertificateChain(ICoreWebView2StringCollection** v) override {
    if (!v) return E_POINTER;
    std::vector<std::wstring> chain;
    // The check is needed because begin() + 1 on an empty vector is undefined. Three blocks give a
    // chain of two; one block or none gives an empty collection, not null.
    if (blocks_.size() > 1) chain.assign(blocks_.begin() + 1, blocks_.end());
    *v = make<StringCollection>(std::move(chain)).copy();
    return S_OK;
  }

 protected:
  std::vector<const IID*> iids() const override { return {&IID_ICoreWebView2Certificate}; }

 private:
  std::vector<std::wstring> blocks_;
};

// Args for a server certificate that failed its check. The host inspects the certificate and picks
// an action, at once or after a deferral.
class CertificateErrorArgs final : public VerdictArgs<ICoreWebView2ServerCertificateErrorDetectedEventArgs> {
 public:
  // The PEM text is parsed here, once, and each get_ServerCertificate() call hands out that same
  // certificate object.
  CertificateErrorArgs(EventPtr e, COREWEBVIEW2_WEB_ERROR_STATUS status, const std::wstring& pem)
      : VerdictArgs(std::move(e)), status_(status), certificate_(make<CertificateObject>(pem)) {}
  HRESULT STDMETHODCALLTYPE get_ErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* v) override {
    if (!v) return E_POINTER;
    *v = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestUri(LPWSTR* v) override { return out_string(record().uri, v); }
  HRESULT STDMETHODCALLTYPE get_ServerCertificate(ICoreWebView2Certificate** v) override {
    if (!v) return E_POINTER;
    *v = certificate_.copy();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION* v) override {
    if (!v) return E_POINTER;
    *v = action_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION v) override {
    // The action is stored twice, for get_Action() and for the event record. Both writes sit under
    // the same check, so a late call changes neither.
    if (open()) {
      action_ = v;
      record().certificate_action = v;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return deferral(out); }

 protected:
  std::vector<const IID*> iids() const override {
    return {&IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs};
  }

 private:
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  // What the host reads until it has chosen an action itself.
  COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action_ = COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT;
  Ref<CertificateObject> certificate_;
};

}  // namespace

Ref<ICoreWebView2Settings6> make_settings(std::shared_ptr<WebView> view) {
  // The make() result owns the first reference and the interface Ref adds a second. The temporary
  // lives to the end of the statement and then releases its own, leaving exactly one for the
  // caller. The functions below convert in the same way.
  return Ref<ICoreWebView2Settings6>(make<SettingsObject>(std::move(view)).get());
}

// The header text uses "Name: value" lines. The content may be null for a request without a body.
Ref<ICoreWebView2WebResourceRequest> make_request(const std::wstring& uri, const std::wstring& method,
                                                  IStream* content, const std::wstring& headers) {
  return Ref<ICoreWebView2WebResourceRequest>(make<RequestObject>(uri, method, content, headers).get());
}

// The stream is not read here. Its bytes are taken from its current position when read_response()
// runs.
Ref<ICoreWebView2WebResourceResponse> make_response(IStream* content, int status, const std::wstring& reason,
                                                    const std::wstring& headers) {
  return Ref<ICoreWebView2WebResourceResponse>(make<ResponseObject>(content, status, reason, headers).get());
}

// Uses only the public interface and the host's ownership rules, so it does not depend on which
// class implements the response. Each part that cannot be read is left out and the others are
// still tried.
void read_response(ICoreWebView2WebResourceResponse* response, EventRecord& record) {
  int status = 0;
  response->get_StatusCode(&status);
  // Stays 0 when the status could not be read, as the local variable starts at 0.
  record.status = status;
  LPWSTR reason = nullptr;
  // The getter hands over an allocated string, which take_string() copies and frees.
  if (SUCCEEDED(response->get_ReasonPhrase(&reason))) record.reason = take_string(reason);
  Ref<ICoreWebView2HttpResponseHeaders> headers;
  {
    ICoreWebView2HttpResponseHeaders* raw = nullptr;
    // The getter has already added a reference for us. adopt() takes that one over; the normal
    // constructor would add another and leak the object.
    if (SUCCEEDED(response->get_Headers(&raw))) headers = Ref<ICoreWebView2HttpResponseHeaders>::adopt(raw);
  }
  if (headers) {
    ICoreWebView2HttpHeadersCollectionIterator* raw = nullptr;
    if (SUCCEEDED(headers->GetIterator(&raw)) && raw) {
      auto it = Ref<ICoreWebView2HttpHeadersCollectionIterator>::adopt(raw);
      // Starts as FALSE so that a failing query skips the loop.
      BOOL has = FALSE;
      it->get_HasCurrentHeader(&has);
      while (has) {
        LPWSTR name = nullptr;
        LPWSTR value = nullptr;
        if (FAILED(it->GetCurrentHeader(&name, &value))) break;
        // Both strings belong to us after a successful read, and take_string() frees each one.
        // Repeated names are kept as separate entries in their order.
        record.headers.push_back({take_string(name), take_string(value)});
        it->MoveNext(&has);
      }
    }
  }
  // The content is read from where the stream stands, as any reader of a
  // stream handed to it would.
  IStream* raw = nullptr;
  // A response without a body succeeds with a null stream, so both checks are needed before
  // adopting it.
  if (SUCCEEDED(response->get_Content(&raw)) && raw) {
    auto stream = Ref<IStream>::adopt(raw);
    char buffer[16384];
    while (true) {
      ULONG got = 0;
      const HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
      // The end of a stream is a successful read of zero bytes. A shorter read that succeeds is
      // not the end: its bytes are appended and reading goes on.
      if (FAILED(hr) || got == 0) break;
      record.body.append(buffer, got);
      // Tested after appending, so the body can pass 64 MiB by at most one buffer: 67108864 plus
      // 16384 bytes. The part read so far is kept.
      if (record.body.size() > (64u << 20)) break;  // a runaway stream
    }
  }
}

// The args share the event with the engine, so a cancel set by a handler is in the event's record
// as soon as the handler returns.
Ref<ICoreWebView2NavigationStartingEventArgs> make_navigation_starting_args(const EventPtr& event, bool user_initiated,
                                                                           bool redirected) {
  return Ref<ICoreWebView2NavigationStartingEventArgs>(
      make<NavigationStartingArgs>(event, user_initiated, redirected).get());
}
Ref<ICoreWebView2ContentLoadingEventArgs> make_content_loading_args(bool error_page, std::uint64_t navigation) {
  return Ref<ICoreWebView2ContentLoadingEventArgs>(make<ContentLoadingArgs>(error_page, navigation).get());
}
Ref<ICoreWebView2SourceChangedEventArgs> make_source_changed_args(bool new_document) {
  return Ref<ICoreWebView2SourceChangedEventArgs>(make<SourceChangedArgs>(new_document).get());
}
Ref<ICoreWebView2DOMContentLoadedEventArgs> make_dom_content_loaded_args(std::uint64_t navigation) {
  return Ref<ICoreWebView2DOMContentLoadedEventArgs>(make<DomContentLoadedArgs>(navigation).get());
}
// Everything the host reads comes from the event's record, so success, error and status have to be
// filled in beforehand.
Ref<ICoreWebView2NavigationCompletedEventArgs2> make_navigation_completed_args(const EventPtr& event) {
  return Ref<ICoreWebView2NavigationCompletedEventArgs2>(make<NavigationCompletedArgs>(event).get());
}
// Takes the request by value and moves it in, so the args hold their own reference for as long as
// the host keeps them.
Ref<ICoreWebView2WebResourceRequestedEventArgs> make_resource_requested_args(
    const EventPtr& event, Ref<ICoreWebView2WebResourceRequest> request) {
  return Ref<ICoreWebView2WebResourceRequestedEventArgs>(
      make<ResourceRequestedArgs>(event, std::move(request)).get());
}
// Pass null as the text for messages that are not strings; the JSON form is expected in either
// case.
Ref<ICoreWebView2WebMessageReceivedEventArgs> make_web_message_args(const std::wstring& source,
                                                                    const std::wstring& json,
                                                                    const std::wstring* text) {
  return Ref<ICoreWebView2WebMessageReceivedEventArgs>(make<WebMessageArgs>(source, json, text).get());
}
Ref<ICoreWebView2NewWindowRequestedEventArgs> make_new_window_args(const EventPtr& event, bool user_initiated) {
  return Ref<ICoreWebView2NewWindowRequestedEventArgs>(make<NewWindowArgs>(event, user_initiated).get());
}
Ref<ICoreWebView2DownloadStartingEventArgs> make_download_args(const EventPtr& event) {
  return Ref<ICoreWebView2DownloadStartingEventArgs>(make<DownloadArgs>(event).get());
}
Ref<ICoreWebView2PermissionRequestedEventArgs> make_permission_args(const EventPtr& event,
                                                                    COREWEBVIEW2_PERMISSION_KIND kind,
                                                                    bool user_initiated) {
  return Ref<ICoreWebView2PermissionRequestedEventArgs>(make<PermissionArgs>(event, kind, user_initiated).get());
}
Ref<ICoreWebView2BasicAuthenticationRequestedEventArgs> make_basic_auth_args(const EventPtr& event) {
  return Ref<ICoreWebView2BasicAuthenticationRequestedEventArgs>(make<BasicAuthArgs>(event).get());
}
// Call this before the handlers run and once per event, because it resets the record's result text
// to the default.
Ref<ICoreWebView2ScriptDialogOpeningEventArgs> make_script_dialog_args(const EventPtr& event,
                                                                       COREWEBVIEW2_SCRIPT_DIALOG_KIND kind,
                                                                       const std::wstring& default_text) {
  return Ref<ICoreWebView2ScriptDialogOpeningEventArgs>(make<ScriptDialogArgs>(event, kind, default_text).get());
}
Ref<ICoreWebView2ProcessFailedEventArgs2> make_process_failed_args(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  return Ref<ICoreWebView2ProcessFailedEventArgs2>(make<ProcessFailedArgs>(kind).get());
}
// The process id is passed through unchanged, so the host can compare it with one it already
// knows.
Ref<ICoreWebView2BrowserProcessExitedEventArgs> make_browser_exited_args(std::uint32_t pid) {
  return Ref<ICoreWebView2BrowserProcessExitedEventArgs>(make<BrowserExitedArgs>(pid).get());
}
Ref<ICoreWebView2AcceleratorKeyPressedEventArgs> make_accelerator_args(const EventPtr& event,
                                                                       COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key,
                                                                       INT lparam) {
  return Ref<ICoreWebView2AcceleratorKeyPressedEventArgs>(make<AcceleratorArgs>(event, kind, key, lparam).get());
}
// The PEM text should hold the server's own certificate first and the issuers after it, since the
// position alone decides which is which.
Ref<ICoreWebView2ServerCertificateErrorDetectedEventArgs> make_certificate_error_args(
    const EventPtr& event, COREWEBVIEW2_WEB_ERROR_STATUS status, const std::wstring& pem) {
  return Ref<ICoreWebView2ServerCertificateErrorDetectedEventArgs>(
      make<CertificateErrorArgs>(event, status, pem).get());
}

}  // namespace standin
